/*
 * Scalar helpers for sizes and decibels, a string splitter that hands tokens to a callback, and a
 * matrix of separately allocated rows.
 */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "zdsp/zdsp_vector.h"

/* Copies the top set bit into all lower ones, then adds 1. The decrement first keeps exact powers:
   5 gives 8 and 8 stays 8. Zero wraps round to 0. */
uint32_t zdsp_next_power_of_2(uint32_t n) {
  n--;
  n |= n >> 1;
  n |= n >> 2;
  n |= n >> 4;
  n |= n >> 8;
  n |= n >> 16;
  return n + 1;
}

uint32_t zdsp_previous_power_of_2(uint32_t n) {
  if (n == 0) return 0;
  uint32_t p = 1;
  while (n >>= 1) p <<= 1;
  return p;
}

/* Rounds to the nearest exponent, so only powers of two are exact: 5 gives 2 but 6 gives 3. */
int zdsp_log2u(uint32_t n) {
  if (n == 0) return 0;
  return (int)round(log2((double)n));
}

float zdsp_db_to_factor(float db) { return powf(10.0f, db / 20.0f); }

float zdsp_factor_to_db(float factor) {
  if (factor < 0.0f) return NAN;
  return 20.0f * log10f(factor);
}

int zdsp_init(void) { return 0; }

int zdsp_parse_delimited_string(const char* text, const char* delimiters, zdsp_parse_callback callback, void* user) {
  int count = 0;
  if (text == NULL) return 0;
  if (delimiters == NULL) delimiters = "";
  const char* p = text;
  while (*p != '\0') {
    /* Runs of delimiters are skipped whole, so no empty token is reported. The callback gets start
       and end pointers into the text, without a terminator. */
    p += strspn(p, delimiters);
    if (*p == '\0') break;
    size_t length = strcspn(p, delimiters);
    if (callback != NULL && callback(user, count, p, p + length) < 0) return -1;
    ++count;
    p += length;
  }
  return count;
}

int zdsp_matrix_initialize(zdsp_matrix* matrix, uint32_t rows, uint32_t columns) {
  matrix->num_rows = rows;
  matrix->num_columns = columns;
  matrix->rows = (double**)calloc(rows > 0 ? rows : 1, sizeof(double*));
  if (matrix->rows == NULL) return 0;
  for (uint32_t r = 0; r < rows; ++r) matrix->rows[r] = (double*)calloc(columns > 0 ? columns : 1, sizeof(double));
  return 0;
}

int zdsp_matrix_destroy(zdsp_matrix* matrix) {
  if (matrix->rows != NULL) {
    for (uint32_t r = 0; r < matrix->num_rows; ++r) free(matrix->rows[r]);
    free(matrix->rows);
  }
  matrix->rows = NULL;
  matrix->num_rows = 0;
  matrix->num_columns = 0;
  return 0;
}

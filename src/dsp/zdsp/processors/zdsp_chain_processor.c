/*
 * Runs a list of processors in series behind the ordinary processor interface, each one fed with
 * the output of the one before. Allocation asks a callback for the members, checks that their
 * channel counts follow on and carves two sets of channel buffers. Processing alternates between
 * these sets for the signal between members, while the first member reads the caller's inputs and
 * the last writes the caller's outputs. Latency and settling time are sums over the members.
 */
#include "zdsp/zdsp_chain_processor.h"

#include <stddef.h>
#include <stdint.h>

#include "zdsp/zdsp_vector.h"
#include "zdsp_internal.h"

static const zdsp_processor_ops chain_ops = {
    .get_id = zdsp_chain_processor_get_id,
    .get_latency = zdsp_chain_processor_get_latency,
    .flush = zdsp_chain_processor_flush,
    .process = zdsp_chain_processor_process,
    .get_response_length = zdsp_chain_processor_get_response_length,
};

/* ---- alloc: the two buffer sets, then the members one by one, each checked against the
 * capacity and the member before it. ---- */

/* `capacity` channel pointers (persistent) to scratch buffers of `frames` floats. */
static float** carve_buffer_set(zdsp_allocator* allocator, int capacity, int frames) {
  float** set = (float**)zdsp_alloc_persistent(allocator, (size_t)capacity, sizeof(float*), 1);
  if (set == NULL) return NULL;
  /* While measuring, the set lies in the safe space and the pointers are not stored, but the loop
     still runs because each buffer request has to be counted. */
  const int store = !zdsp_in_safe_space(set);
  for (int i = 0; i < capacity; ++i) {
    float* buffer = (float*)zdsp_alloc_scratch(allocator, (size_t)frames, sizeof(float));
    if (store) set[i] = buffer;
  }
  return set;
}

/* The member's channel counts must fit the buffers and follow on from the member before it. */
static int check_member(zdsp_allocator* allocator, int index, int in, int outs, int capacity, int previous_outputs) {
  /* The limit is the width of the chain's own buffers, so no member can be wider than the wider
     end of the chain. */
  if (in <= 0 || in > capacity) {
    zdsp_allocator_set_bad(allocator, "chain: #in error, index = %d", index);
    return 0;
  }
  if (outs <= 0 || outs > capacity) {
    zdsp_allocator_set_bad(allocator, "chain: #out error, index = %d", index);
    return 0;
  }
  /* A member with 2 inputs after one with 1 output is refused. Index 0 has no predecessor; its
     inputs are compared with the caller's when processing. */
  if (index > 0 && in != previous_outputs) {
    zdsp_allocator_set_bad(allocator, "chain: #in != #out, index = %d", index);
    return 0;
  }
  return 1;
}

/* The list is built through local pointers only: while measuring, the record and every node are
 * the same safe space, and following their links could loop. */
static int append_node(zdsp_allocator* allocator, zdsp_chain_node** first, zdsp_chain_node** last,
                       zdsp_processor* processor, int in, int outs) {
  zdsp_chain_node* node = (zdsp_chain_node*)zdsp_alloc_persistent(allocator, 1, sizeof(*node), 1);
  if (node == NULL) {
    zdsp_allocator_set_bad(allocator, "chain: out of memory");
    return 0;
  }
  /* Harmless to the result while measuring, when this writes into the safe space and the next node
     overwrites it. */
  node->next = NULL;
  node->processor = processor;
  node->num_inputs = in;
  node->num_outputs = outs;
  if (*last == NULL) {
    *first = node;
  } else if (!zdsp_in_safe_space(*last)) {
    (*last)->next = node;
  }
  *last = node;
  return 1;
}

/* Calls the element callback for index 0, 1, ... until it gives no processor; returns the number
 * of members, or -1 when one was refused. Each member's scratch overlays its siblings'. */
static int carve_members(zdsp_allocator* allocator, zdsp_chain_element_fn element, void* user, int capacity,
                         zdsp_chain_node** first) {
  zdsp_chain_node* last = NULL;
  int previous_outputs = 0;
  /* The callback sets the length: only a missing processor or a refused member ends the loop. */
  for (int index = 0;; ++index) {
    zdsp_processor* processor = NULL;
    int in = 0;
    int outs = 0;
    uint64_t saved[ZDSP_NUM_BANKS];
    /* Each member starts from the same scratch offset, so members needing 64 and 96 bytes take 96
       together and not 160. That works because they run one after another, and it means scratch
       contents do not last from one member to the next. */
    zdsp_allocator_get_current_scratch_offset(allocator, saved);
    element(allocator, &processor, user, index, &in, &outs);
    zdsp_allocator_restore_scratch_offset(allocator, saved);
    if (processor == NULL) return index;
    if (!check_member(allocator, index, in, outs, capacity, previous_outputs)) return -1;
    if (!append_node(allocator, first, &last, processor, in, outs)) return -1;
    previous_outputs = outs;
  }
}

void zdsp_chain_processor_alloc(zdsp_allocator* allocator, zdsp_chain_processor** out, int num_inputs, int num_outputs,
                                int frames, zdsp_chain_element_fn element, void* user) {
  if (num_inputs < 0 || num_outputs < 0 || frames < 0 || element == NULL) {
    zdsp_allocator_set_bad(allocator, "chain: configuration error");
    return;
  }
  /* A chain with 2 inputs and 1 output gets buffers for 2 channels, and a member with 3 channels
     inside it is refused. */
  const int capacity = zdsp_max_int(num_inputs, num_outputs);
  zdsp_chain_processor* chain = (zdsp_chain_processor*)zdsp_alloc_persistent(allocator, 1, sizeof(*chain), 1);
  /* Both sets are carved before the members and outside their save and restore, so that no
     member's scratch overlays the signal passed between them. */
  float** set_a = carve_buffer_set(allocator, capacity, frames);
  float** set_b = carve_buffer_set(allocator, capacity, frames);
  if (chain == NULL || set_a == NULL || set_b == NULL) {
    zdsp_allocator_set_bad(allocator, "chain: out of memory");
    return;
  }
  zdsp_chain_node* first = NULL;
  const int members = carve_members(allocator, element, user, capacity, &first);
  /* On any failure the out pointer is left untouched. */
  if (members < 0 || !zdsp_allocator_good(allocator)) return;

  chain->ops = &chain_ops;
  /* While measuring, the nodes all share the safe space and form no usable list, so the chain is
     left empty. */
  chain->first = zdsp_in_safe_space(chain) ? NULL : first;
  chain->num_processors = members;
  chain->frames = frames;
  chain->capacity = capacity;
  /* These two keep the size of the buffers as carved. zdsp_chain_processor_init may lower the
     working values and raise them again, but never past these. */
  chain->allocated_frames = frames;
  chain->allocated_capacity = capacity;
  chain->set_a = set_a;
  chain->set_b = set_b;
  if (out != NULL) *out = chain;
}

/* Changes the working limits only; members are neither initialised nor flushed here. */
int zdsp_chain_processor_init(zdsp_chain_processor* chain, int num_inputs, int num_outputs, int frames) {
  if (chain == NULL) return ZDSP_ERR_ARG;
  int capacity = zdsp_max_int(num_inputs, num_outputs);
  /* The scratch buffers were laid out at alloc; more would overrun them. */
  if (frames < 0 || frames > chain->allocated_frames || capacity > chain->allocated_capacity) {
    return ZDSP_ERR_ARG;
  }
  chain->frames = frames;
  chain->capacity = capacity;
  return ZDSP_OK;
}

int zdsp_chain_processor_get_num_processors(const zdsp_chain_processor* chain) {
  return chain == NULL ? 0 : chain->num_processors;
}

zdsp_processor* zdsp_chain_processor_get_processor(const zdsp_chain_processor* chain, int index) {
  if (chain == NULL || index < 0 || index >= chain->num_processors) return NULL;
  const zdsp_chain_node* node = chain->first;
  /* Walks the list from its head, so the cost grows with the index. */
  for (int i = 0; node != NULL && i < index; ++i) node = node->next;
  return node == NULL ? NULL : node->processor;
}

int zdsp_chain_processor_get_id(zdsp_processor* processor) {
  (void)processor;
  return ZDSP_ID_CHAIN_PROCESSOR;
}

int zdsp_chain_processor_get_latency(zdsp_processor* processor) {
  zdsp_chain_processor* chain = (zdsp_chain_processor*)processor;
  int latency = 0;
  for (const zdsp_chain_node* node = chain->first; node != NULL; node = node->next) {
    /* In series every member delays the signal further, so the latencies add up: 64 and 32 samples
       make 96. */
    latency += zdsp_processor_get_latency(node->processor);
  }
  return latency;
}

/* Each member settles on the settled output of the one before it. */
int zdsp_chain_processor_get_response_length(zdsp_processor* processor) {
  zdsp_chain_processor* chain = (zdsp_chain_processor*)processor;
  /* Summed in 64 bits because two long settling times, say 2000000000 each, would overflow an int;
     the result is capped at INT32_MAX. */
  int64_t length = 0;
  for (const zdsp_chain_node* node = chain->first; node != NULL; node = node->next) {
    length += zdsp_processor_get_settling(node->processor);
  }
  return length > INT32_MAX ? INT32_MAX : (int)length;
}

int zdsp_chain_processor_flush(zdsp_processor* processor) {
  zdsp_chain_processor* chain = (zdsp_chain_processor*)processor;
  /* Resets the members in order. The buffers between them are not cleared. */
  for (const zdsp_chain_node* node = chain->first; node != NULL; node = node->next) {
    zdsp_processor_flush(node->processor);
  }
  return ZDSP_OK;
}

int zdsp_chain_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                                 float* const* outputs, int num_outputs, int frames, int mode) {
  zdsp_chain_processor* chain = (zdsp_chain_processor*)processor;
  /* An empty chain passes its input through, which needs equal channel counts. */
  if (chain->first == NULL) {
    if (num_inputs != num_outputs) {
      ZDSP_ESCAPE(context, ZDSP_ERR_ARG);
      return ZDSP_ERR_ARG;
    }
    /* Outputs are touched only in write mode, and a channel processed in place needs no copy. */
    if (mode == ZDSP_MODE_WRITE && frames > 0) {
      for (int i = 0; i < num_outputs; ++i) {
        if (outputs[i] != inputs[i]) zdsp_vector_copy(outputs[i], inputs[i], (uint32_t)frames);
      }
    }
    return ZDSP_OK;
  }
  /* The frame limit comes from the buffers between members. A single member works directly on the
     caller's buffers and is not bound by it. */
  if (chain->first->next != NULL && frames > chain->frames) {
    ZDSP_ESCAPE(context, ZDSP_ERR_FRAMES);
    return ZDSP_ERR_FRAMES;
  }

  /* Local copies, so the swapping below leaves the chain's own fields alone and each call starts
     with the same set. */
  float** set_a = chain->set_a;
  float** set_b = chain->set_b;
  float* const* current = inputs;
  int n = num_inputs;
  for (const zdsp_chain_node* node = chain->first; node != NULL; node = node->next) {
    /* The first member is checked against the caller's channel count, the later ones against what
       the member before them delivered. */
    if (node->num_inputs != n) {
      ZDSP_ESCAPE(context, ZDSP_ERR_ARG);
      return ZDSP_ERR_ARG;
    }
    if (node->next != NULL) {
      /* Swapping first keeps a member from writing into the set it reads. With three members the
         signal goes from the inputs to set A, then to set B, then to the outputs. */
      float** swap = set_a;
      set_a = set_b;
      set_b = swap;
      zdsp_processor_process(node->processor, context, current, node->num_inputs, set_b, node->num_outputs, frames,
                             ZDSP_MODE_WRITE);
      current = set_b;
    } else {
      if (node->num_outputs != num_outputs) {
        ZDSP_ESCAPE(context, ZDSP_ERR_ARG);
        return ZDSP_ERR_ARG;
      }
      /* Only the last member sees the caller's mode. Those before it always write, since their
         buffers hold leftovers that must not mix into the signal. */
      zdsp_processor_process(node->processor, context, current, node->num_inputs, outputs, node->num_outputs, frames,
                             mode);
    }
    n = node->num_outputs;
  }
  return ZDSP_OK;
}

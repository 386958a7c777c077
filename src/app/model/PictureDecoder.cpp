// Both libraries report errors through a callback that must not return: it jumps back to the
// setjmp of the function that drives the library. Those functions hold nothing with a destructor
// across the jump (their objects live in the caller), so the jump skips no destructor.

#include "app/model/PictureDecoder.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include <jpeglib.h>
#include <png.h>

namespace plugindata {
namespace {

// Processor time of the calling thread: what the decode itself spends, whatever else the machine does.
long long threadNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The bound of this thread's decodes: kMaxDecodeMilliseconds, unless a caller asked for another.
thread_local int t_decodeMilliseconds = kMaxDecodeMilliseconds;

struct CpuBudget {
  long long end = threadNanoseconds() + static_cast<long long>(t_decodeMilliseconds) * 1000000LL;
  bool spent() const { return threadNanoseconds() > end; }
};

constexpr const char* kTooSlow = "takes more processor time than a picture may";
constexpr const char* kTooManyScans = "has more than 64 scans";
static_assert(kMaxJpegScans == 64, "the refusal names the bound");

// ---- PNG ----

struct PngJob {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t at = 0;
  // Bytes the decoder may still read.
  std::size_t budget = 0;
  CpuBudget time;
  std::jmp_buf jump;
  char message[320] = {};
  // The last warning: libpng warns with the reason before it gives up on a header it refuses.
  char warning[160] = {};
};

PngJob& jobOf(png_structp png) { return *static_cast<PngJob*>(png_get_error_ptr(png)); }

[[noreturn]] void pngFailed(png_structp png, png_const_charp message) {
  PngJob& job = jobOf(png);
  std::snprintf(job.message, sizeof job.message, job.warning[0] != '\0' ? "libpng: %s (%s)" : "libpng: %s",
                message != nullptr ? message : "error", job.warning);
  std::longjmp(job.jump, 1);
}

// Warnings are about chunks that are passed over, and the picture itself is fine; except those about
// the image data ("IDAT: Too much image data", "IDAT: Extra compressed data"): data past the rows
// is a damaged picture, which the library would show all the same.
void pngWarned(png_structp png, png_const_charp message) {
  if (message == nullptr) return;
  if (std::strncmp(message, "IDAT", 4) == 0) png_error(png, message);
  std::snprintf(jobOf(png).warning, sizeof jobOf(png).warning, "%s", message);
}

void pngRead(png_structp png, png_bytep out, std::size_t count) {
  PngJob& job = jobOf(png);
  // Every step reads, a few kilobytes at a time: the time bound holds through the header, the rows
  // and what follows them. Before it returns the last row the library inflates all the image data
  // left; a stream of zeros gives a thousand times its size.
  if (job.time.spent()) png_error(png, kTooSlow);
  if (count > job.size - job.at) png_error(png, "the file ends early");
  if (count > job.budget) png_error(png, "the picture's data is larger than its rows uncompressed");
  std::memcpy(out, job.data + job.at, count);
  job.at += count;
  job.budget -= count;
}

// Reads into picture, which the caller owns; false with job.message when the library gave up.
bool readPng(png_structp png, png_infop info, PngJob& job, DecodedPicture& picture) {
  png_bytep pixels = nullptr;
  std::size_t stride = 0;
  if (setjmp(job.jump) != 0) return false;

  png_set_read_fn(png, nullptr, pngRead);
  png_set_user_limits(png, kMaxPictureSide, kMaxPictureSide);
  png_set_chunk_cache_max(png, 128);
  png_set_chunk_malloc_max(png, 2u << 20);
  // A damaged chunk of any kind means a damaged file.
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  png_read_info(png, info);

  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int depth = 0;
  int colour = 0;
  int interlace = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
  if (std::int64_t{width} * height > kMaxPicturePixels) png_error(png, "the picture has too many pixels");
  // What the rows take uncompressed, with a filter byte each (an interlaced picture's passes add at
  // most one more byte per row and pass).
  const std::size_t rowBytes = (std::size_t{width} * png_get_channels(png, info) * std::size_t(depth) + 7) / 8;
  const std::size_t raw = std::size_t{height} * (rowBytes + 1 + (interlace != PNG_INTERLACE_NONE ? 7 : 0));
  job.budget = raw + raw / 4 + kMaxPngTrailingBytes;

  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  stride = std::size_t{width} * 4;
  if (png_get_rowbytes(png, info) != stride) png_error(png, "unexpected row layout");

  picture.rgba.resize(stride * height);
  picture.width = static_cast<int>(width);
  picture.height = static_cast<int>(height);
  pixels = picture.rgba.data();
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, pixels + stride * y, nullptr);
      if ((y & 15) == 0 && job.time.spent()) png_error(png, kTooSlow);
    }
  }
  // The rest of the file: the image data's end and every chunk to IEND must be sound too.
  png_read_end(png, nullptr);
  return true;
}

std::string decodePng(const std::string& bytes, DecodedPicture& picture) {
  PngJob job;
  job.data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  job.size = bytes.size();
  job.budget = bytes.size();
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, pngFailed, pngWarned);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return "libpng: out of memory";
  }
  bool decoded = false;
  try {
    decoded = readPng(png, info, job, picture);
  } catch (const std::bad_alloc&) {
    std::snprintf(job.message, sizeof job.message, "out of memory for its pixels");
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (decoded) return {};
  picture = DecodedPicture();
  return job.message;
}

// ---- JPEG ----

struct JpegJob {
  jpeg_error_mgr errors{};
  jpeg_progress_mgr progress{};
  CpuBudget time;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX + 16] = {};
};

JpegJob& jobOf(j_common_ptr cinfo) { return *reinterpret_cast<JpegJob*>(cinfo->err); }

[[noreturn]] void jpegFailedWith(j_common_ptr cinfo, const char* text) {
  JpegJob& job = jobOf(cinfo);
  std::snprintf(job.message, sizeof job.message, "%s", text);
  std::longjmp(job.jump, 1);
}

[[noreturn]] void jpegFailed(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX] = {};
  (*cinfo->err->format_message)(cinfo, text);
  char message[JMSG_LENGTH_MAX + 16];
  std::snprintf(message, sizeof message, "libjpeg: %s", text);
  jpegFailedWith(cinfo, message);
}

// Level -1 is damaged data the library would paper over (a cut file ends in grey): the picture is
// damaged, and refused. Other levels are trace messages.
void jpegMessage(j_common_ptr cinfo, int level) {
  if (level < 0) jpegFailed(cinfo);
}

// Called while the library consumes the scans and as it hands out rows.
void jpegProgress(j_common_ptr cinfo) {
  auto* decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (decompress->input_scan_number > kMaxJpegScans) jpegFailedWith(cinfo, kTooManyScans);
  if (jobOf(cinfo).time.spent()) jpegFailedWith(cinfo, kTooSlow);
}

bool readJpeg(jpeg_decompress_struct& cinfo, const std::string& bytes, JpegJob& job, DecodedPicture& picture) {
  std::uint8_t* pixels = nullptr;
  std::size_t stride = 0;
  if (setjmp(job.jump) != 0) return false;

  cinfo.progress = &job.progress;
  cinfo.mem->max_memory_to_use = kMaxJpegMemory;
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (cinfo.image_width > unsigned(kMaxPictureSide) || cinfo.image_height > unsigned(kMaxPictureSide) ||
      std::int64_t{cinfo.image_width} * cinfo.image_height > kMaxPicturePixels)
    jpegFailedWith(reinterpret_cast<j_common_ptr>(&cinfo), "is larger than a picture may be");
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  stride = std::size_t{cinfo.output_width} * 4;
  picture.rgba.resize(stride * cinfo.output_height);
  picture.width = static_cast<int>(cinfo.output_width);
  picture.height = static_cast<int>(cinfo.output_height);
  pixels = picture.rgba.data();
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = pixels + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  return true;
}

std::string decodeJpeg(const std::string& bytes, DecodedPicture& picture) {
  JpegJob job;
  jpeg_decompress_struct cinfo{};
  cinfo.err = jpeg_std_error(&job.errors);
  job.errors.error_exit = jpegFailed;
  job.errors.emit_message = jpegMessage;
  job.progress.progress_monitor = jpegProgress;
  // Creating the object can fail too (out of memory): its error comes through the same jump.
  if (setjmp(job.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return job.message;
  }
  jpeg_create_decompress(&cinfo);
  bool decoded = false;
  try {
    decoded = readJpeg(cinfo, bytes, job, picture);
  } catch (const std::bad_alloc&) {
    std::snprintf(job.message, sizeof job.message, "out of memory for its pixels");
  }
  jpeg_destroy_decompress(&cinfo);
  if (decoded) return {};
  picture = DecodedPicture();
  return job.message;
}

}  // namespace

std::string decodePicture(const std::string& bytes, PictureHeader::Format format, DecodedPicture& picture) {
  picture = DecodedPicture();
  switch (format) {
    case PictureHeader::Format::png:
      return decodePng(bytes, picture);
    case PictureHeader::Format::jpeg:
      return decodeJpeg(bytes, picture);
    case PictureHeader::Format::gif:
      break;
  }
  return "is a GIF, which is never decoded";
}

std::string decodePicture(const std::string& bytes, PictureHeader::Format format, DecodedPicture& picture,
                          int maxDecodeMilliseconds) {
  const int usual = t_decodeMilliseconds;
  t_decodeMilliseconds = maxDecodeMilliseconds;
  const std::string why = decodePicture(bytes, format, picture);
  t_decodeMilliseconds = usual;
  return why;
}

}  // namespace plugindata

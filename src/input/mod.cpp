#include "input/mod.h"

#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "util/file.h"
#include "util/pool.h"
#include "util/process_end.h"
#include "util/utf8.h"

namespace vornalith {

// ---- Memory ----------------------------------------------------------------------------------

LoadedFile::LoadedFile(LoadedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      len_(std::exchange(other.len_, 0)),
      mapping_len_(std::exchange(other.mapping_len_, 0)) {}

LoadedFile& LoadedFile::operator=(LoadedFile&& other) noexcept {
  if (this != &other) {
    LoadedFile old(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    len_ = std::exchange(other.len_, 0);
    mapping_len_ = std::exchange(other.mapping_len_, 0);
  }
  return *this;
}

LoadedFile LoadedFile::adopt_mapping(uint8_t* data, size_t len, size_t mapping_len) {
  LoadedFile file;
  file.data_ = data;
  file.len_ = len;
  file.mapping_len_ = mapping_len;
  return file;
}

LoadedFile::~LoadedFile() {
  if (mapping_len_ != 0) ::munmap(data_, mapping_len_);
}

namespace {

size_t page_size() {
  static const size_t size = size_t(::sysconf(_SC_PAGESIZE));
  return size;
}

size_t round_to_pages(size_t n) {
  const size_t page = page_size();
  return (n + page - 1) / page * page;
}

}  // namespace

GrowableBuffer::~GrowableBuffer() {
  if (capacity_ != 0) ::munmap(data_, capacity_);
}

Status GrowableBuffer::reserve(size_t n) {
  if (n <= capacity_) return ok_status();
  const size_t wanted = round_to_pages(n);
  if (wanted < n) return memory_refused(n);  // no address space is that large
  void* p = capacity_ == 0
                ? ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                : ::mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
  // A failed mremap leaves the old mapping as it was.
  if (p == MAP_FAILED) return memory_refused(wanted);
  // Huge pages, where the system grants them, take the buffer's page faults from one per 4 KiB
  // to one per 2 MiB; a refusal changes nothing.
  ::madvise(p, wanted, MADV_HUGEPAGE);
  data_ = static_cast<uint8_t*>(p);
  capacity_ = wanted;
  return ok_status();
}

void GrowableBuffer::drop_front(size_t n) {
  if (n < size_) std::memmove(data_, data_ + n, size_ - n);
  size_ -= std::min(n, size_);
}

LoadedFile GrowableBuffer::into_loaded_file() && {
  LoadedFile file;
  const size_t used = round_to_pages(size_);
  if (used == 0) {
    if (capacity_ != 0) ::munmap(data_, capacity_);
  } else {
    if (used < capacity_) ::munmap(data_ + used, capacity_ - used);
    file = LoadedFile::adopt_mapping(data_, size_, used);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  return file;
}

// ---- Opening files ---------------------------------------------------------------------------

namespace {

constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";
constexpr const char* kFileShrank = "file shrank while it was read";

Result<int> open_for_reading(const std::string& path) {
  if (path.find('\0') != std::string::npos) return ErrorReport(kNulInPath);
  int fd, error;
  {
    const process_end::Waiting waiting;  // a FIFO's opening waits for a writer
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    error = errno;
  }
  if (fd < 0) return ErrorReport(os_error_text(error));
  return fd;
}

// read(2) into `out`, retried when a signal interrupts it: the count, 0 at the end, or the error.
// A read from a pipe may wait for good.
Result<size_t> read_some(int fd, uint8_t* out, size_t capacity) {
  for (;;) {
    ssize_t got;
    int error;
    {
      const process_end::Waiting waiting;
      got = ::read(fd, out, capacity);
      error = errno;
    }
    if (got >= 0) return size_t(got);
    if (error != EINTR) return ErrorReport(os_error_text(error));
  }
}

// The same with pread(2) at `offset`.
Result<size_t> pread_some(int fd, uint8_t* out, size_t capacity, uint64_t offset) {
  for (;;) {
    const ssize_t got = ::pread(fd, out, capacity, off_t(offset));
    if (got >= 0) return size_t(got);
    if (errno != EINTR) return ErrorReport(os_error_text(errno));
  }
}

// Reads and decompressions hand over at most this much at a time (ISA-L counts in 32 bits).
constexpr size_t kMaxStep = size_t(1) << 30;
// A buffer being filled grows when less than this is left, so each step still does real work.
constexpr size_t kMinFreeSpace = size_t(1) << 20;
// Deflate expands at most about this much; a size field that claims more is not believed (a
// buffer is reserved from it). zstd can expand further, and then its buffer simply grows.
constexpr uint64_t kMaxBelievedRatio = 1032;

// Fills `buffer` from `read_step` until it reports the end.
template <class ReadStep>
Status read_to_end(GrowableBuffer& buffer, ReadStep&& read_step) {
  for (;;) {
    if (buffer.capacity() - buffer.size() < kMinFreeSpace) {
      const size_t doubled = buffer.capacity() <= SIZE_MAX / 2 ? buffer.capacity() * 2 : SIZE_MAX;
      Status grown = buffer.reserve(std::max(doubled, buffer.size() + kMinFreeSpace));
      if (!grown) return grown;
    }
    const size_t room = std::min(buffer.capacity() - buffer.size(), kMaxStep);
    Result<size_t> got = read_step(buffer.data() + buffer.size(), room);
    if (!got) return std::move(got).error();
    if (got.value() == 0) return ok_status();
    buffer.grow_by(got.value());
  }
}

// A decompressed size that a file announces, unless it is more than the file could hold.
uint64_t plausible_size(uint64_t announced, uint64_t compressed) {
  return announced / kMaxBelievedRatio <= compressed ? announced : 0;
}

}  // namespace

Result<size_t> DecompressingReader::read_fully(uint8_t* out, size_t n, bool) {
  size_t done = 0;
  while (done < n) {
    Result<size_t> got = read(out + done, std::min(n - done, kMaxStep));
    if (!got) return got;
    if (got.value() == 0) break;
    done += got.value();
  }
  return done;
}

namespace {

// ---- Plain files -----------------------------------------------------------------------------

// A plain file, read from its start: up to the size it had when opened where size_to_read gives
// one (a regular file), anything else (a pipe, a device, a file of procfs or sysfs) to its end.
class PlainReader final : public DecompressingReader {
 public:
  PlainReader(FileDescriptor fd, std::optional<uint64_t> size)
      : fd_(std::move(fd)), sized_(size.has_value()), size_(size.value_or(0)) {}

  uint64_t announced_size() const override { return size_; }

  Result<size_t> read(uint8_t* out, size_t capacity) override {
    if (!sized_) return read_some(fd_.get(), out, capacity);
    if (offset_ == size_) return size_t(0);
    Result<size_t> got =
        read_at(offset_, out, size_t(std::min<uint64_t>(capacity, size_ - offset_)));
    if (got) offset_ += got.value();
    return got;
  }

  Result<size_t> read_fully(uint8_t* out, size_t n, bool parallel) override;

  int fd() const { return fd_.get(); }
  // Whether the file is read up to its size rather than to its end.
  bool sized() const { return sized_; }

  // Up to `n` (> 0) bytes at `offset`, which lies before the size: how many (never 0), or the
  // error, "file shrank while it was read" where the file now ends.
  Result<size_t> read_at(uint64_t offset, uint8_t* out, size_t n) const {
    Result<size_t> got = pread_some(fd_.get(), out, n, offset);
    if (got && got.value() == 0) return ErrorReport(kFileShrank);
    return got;
  }

 private:
  FileDescriptor fd_;
  bool sized_;
  uint64_t size_;  // of a sized file when it was opened; 0 for anything else
  uint64_t offset_ = 0;
};

// A large stretch of a file is read on the pool in blocks of this size: a huge page each, under a
// millisecond of copying but long beside a pool job's cost, and many to share out.
constexpr size_t kParallelReadBlock = size_t(2) << 20;

Result<size_t> PlainReader::read_fully(uint8_t* out, size_t n, bool parallel) {
  if (sized_) n = size_t(std::min<uint64_t>(n, size_ - offset_));
  if (!sized_ || !parallel || n <= kParallelReadBlock) {
    return DecompressingReader::read_fully(out, n, parallel);
  }
  const uint64_t start = offset_;
  const size_t blocks = (n + kParallelReadBlock - 1) / kParallelReadBlock;
  std::atomic<bool> failed{false};
  std::mutex failure_lock;
  std::optional<ErrorReport> failure;
  pool::parallel_for(blocks, [&](size_t begin, size_t end) {
    for (size_t b = begin; b < end && !failed.load(std::memory_order_relaxed); ++b) {
      const size_t from = b * kParallelReadBlock, to = std::min(n, from + kParallelReadBlock);
      for (size_t at = from; at < to;) {
        Result<size_t> got = read_at(start + at, out + at, to - at);
        if (!got) {
          const std::lock_guard<std::mutex> hold(failure_lock);
          if (!failure) failure = std::move(got).error();
          failed.store(true, std::memory_order_relaxed);
          return;
        }
        at += got.value();
      }
    }
  });
  if (failure) return std::move(*failure);
  offset_ += n;
  return n;
}

Result<std::unique_ptr<PlainReader>> open_plain_reader(const std::string& path) {
  Result<int> opened = open_for_reading(path);
  if (!opened) return std::move(opened).error();
  FileDescriptor fd(opened.value());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return ErrorReport(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return ErrorReport(os_error_text(EISDIR));
  const std::optional<uint64_t> size = size_to_read(fd.get(), st);
  return std::make_unique<PlainReader>(std::move(fd), size);
}

// The whole plain file in a buffer of its own; with `parallel` a large sized file's blocks are
// read on the pool.
Result<LoadedFile> read_plain_file(const std::string& path, bool parallel) {
  Result<std::unique_ptr<PlainReader>> opened = open_plain_reader(path);
  if (!opened) return std::move(opened).error();
  PlainReader& reader = *opened.value();
  GrowableBuffer buffer;
  if (!reader.sized()) {
    const Status read = read_stream_to_end(reader, buffer);
    if (!read) return read.error();
    return std::move(buffer).into_loaded_file();
  }
  const size_t size = size_t(reader.announced_size());
  const Status room = buffer.reserve(size);
  if (!room) return room.error();
  Result<size_t> got = reader.read_fully(buffer.data(), size, parallel);
  if (!got) return std::move(got).error();
  buffer.grow_by(got.value());
  return std::move(buffer).into_loaded_file();
}

}  // namespace

Result<std::unique_ptr<DecompressingReader>> open_plain_source(const std::string& path) {
  Result<std::unique_ptr<PlainReader>> opened = open_plain_reader(path);
  if (!opened) return std::move(opened).error();
  return std::unique_ptr<DecompressingReader>(std::move(opened).value());
}

// ---- Compressed input ------------------------------------------------------------------------

namespace {

// Where a decoder's compressed bytes come from: the file read into a buffer of its own (a stream,
// held a buffer at a time), or the whole file read into memory first (loading, where the decoder
// then sees all of the input at once and can decode a frame in one pass).
class CompressedInput {
 public:
  CompressedInput(std::unique_ptr<PlainReader> file, size_t buffer_size)
      : file_(std::move(file)), buffer_(new uint8_t[buffer_size]), buffer_size_(buffer_size) {}
  CompressedInput(std::unique_ptr<PlainReader> file, LoadedFile whole)
      : file_(std::move(file)), whole_(std::move(whole)) {}

  int fd() const { return file_->fd(); }
  // The size the compressed file is read up to, or 0 when it is read to its end.
  uint64_t file_size() const { return file_->announced_size(); }
  bool ended() const { return ended_; }

  // The next window of input: the last `unread` bytes of the current window (at most a few),
  // then the bytes that follow them in the file. A window without new bytes marks the end.
  Result<std::span<const uint8_t>> refill(size_t unread) {
    if (!buffer_) {
      const std::span<const uint8_t> all = whole_.view();
      const size_t start = offset_ - unread;
      const size_t end = std::min(all.size(), offset_ + kMaxStep);
      if (end == offset_) ended_ = true;
      offset_ = end;
      return all.subspan(start, end - start);
    }
    std::memmove(buffer_.get(), buffer_.get() + window_ - unread, unread);
    Result<size_t> got = file_->read(buffer_.get() + unread, buffer_size_ - unread);
    if (!got) return std::move(got).error();
    if (got.value() == 0) ended_ = true;
    window_ = unread + got.value();
    return std::span<const uint8_t>(buffer_.get(), window_);
  }

 private:
  std::unique_ptr<PlainReader> file_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t buffer_size_ = 0;
  size_t window_ = 0;
  LoadedFile whole_;
  size_t offset_ = 0;  // of a whole file: the bytes handed out so far
  bool ended_ = false;
};

}  // namespace

// ---- gzip ------------------------------------------------------------------------------------

namespace {

// The input buffer of the gzip reader.
constexpr size_t kGzipInputBuffer = 32 * 1024;
// The trailer's last four bytes: the member's length modulo 2^32.
constexpr size_t kGzipSizeField = 4;
// The first two bytes of every gzip member.
constexpr uint8_t kGzipMagic[2] = {0x1f, 0x8b};
// The smallest gzip member: 10 header bytes, an empty deflate block, 8 trailer bytes.
constexpr uint64_t kGzipMinMember = 18;

const char* gzip_error_text(int code) {
  switch (code) {
    case ISAL_INVALID_WRAPPER:
    case ISAL_UNSUPPORTED_METHOD:
      return "invalid gzip header";
    case ISAL_INCORRECT_CHECKSUM:
      return "corrupt gzip stream does not have a matching checksum";
    default:
      return "corrupt deflate stream";
  }
}

class GzipReader final : public DecompressingReader {
 public:
  explicit GzipReader(CompressedInput input)
      : input_(std::move(input)), state_(std::make_unique<inflate_state>()) {
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_GZIP;
    state_->avail_in = 0;
    const uint64_t size = input_.file_size();
    if (size >= kGzipMinMember) {
      uint8_t field[kGzipSizeField];
      if (::pread(input_.fd(), field, kGzipSizeField, off_t(size - kGzipSizeField)) ==
          ssize_t(kGzipSizeField)) {
        // Of the last member only, and modulo 2^32: a hint, exact for the usual single member.
        announced_ = plausible_size(uint64_t(field[0]) | uint64_t(field[1]) << 8 |
                                        uint64_t(field[2]) << 16 | uint64_t(field[3]) << 24,
                                    size);
      }
    }
  }

  uint64_t announced_size() const override { return announced_; }

  Result<size_t> read(uint8_t* out, size_t capacity) override {
    size_t produced = 0;
    capacity = std::min(capacity, size_t(UINT32_MAX));
    while (produced < capacity && !ended_) {
      if (state_->block_state == ISAL_BLOCK_FINISH) {
        // A member ended: zero bytes may pad it; anything else must be another member.
        Result<bool> more = skip_padding();
        if (!more) return std::move(more).error();
        if (!more.value()) {
          ended_ = true;
          break;
        }
        isal_inflate_reset(state_.get());
        state_->crc_flag = ISAL_GZIP;
        state_->total_out = 0;
        continue;
      }
      if (state_->avail_in == 0 && !input_.ended()) {
        Status filled = refill(0);
        if (!filled) return filled.error();
      }
      state_->next_out = out + produced;
      state_->avail_out = uint32_t(capacity - produced);
      const int code = isal_inflate(state_.get());
      produced = size_t(state_->next_out - out);
      if (code < 0) return ErrorReport(gzip_error_text(code));
      if (state_->block_state == ISAL_BLOCK_FINISH) continue;
      if (state_->avail_out == 0) break;
      if (state_->avail_in == 0 && input_.ended()) return ErrorReport("unexpected end of file");
    }
    return produced;
  }

 private:
  Status refill(size_t unread) {
    Result<std::span<const uint8_t>> window = input_.refill(unread);
    if (!window) return std::move(window).error();
    state_->next_in = const_cast<uint8_t*>(window.value().data());
    state_->avail_in = uint32_t(window.value().size());
    return ok_status();
  }

  // After a member: skips zero bytes; whether another member follows. Other bytes that do not
  // start with the gzip magic number fail like a bad header.
  Result<bool> skip_padding() {
    for (;;) {
      while (state_->avail_in > 0 && *state_->next_in == 0) {
        ++state_->next_in;
        --state_->avail_in;
      }
      if (state_->avail_in > 0) break;
      if (input_.ended()) return false;
      Status filled = refill(0);
      if (!filled) return filled.error();
    }
    if (state_->avail_in < sizeof kGzipMagic && !input_.ended()) {
      // Read on after the byte, so the magic number can be seen whole.
      Status filled = refill(state_->avail_in);
      if (!filled) return filled.error();
    }
    if (state_->avail_in < sizeof kGzipMagic ||
        std::memcmp(state_->next_in, kGzipMagic, sizeof kGzipMagic) != 0) {
      return ErrorReport(gzip_error_text(ISAL_INVALID_WRAPPER));
    }
    return true;
  }

  CompressedInput input_;
  std::unique_ptr<inflate_state> state_;
  uint64_t announced_ = 0;
  bool ended_ = false;
};

// ---- zstd ------------------------------------------------------------------------------------

// The longest zstd frame header (magic, descriptor, window, dictionary id, content size).
constexpr size_t kZstdFrameHeaderMax = 18;

class ZstdReader final : public DecompressingReader {
 public:
  ZstdReader(CompressedInput input, ZSTD_DCtx* context)
      : input_(std::move(input)), context_(context) {
    uint8_t header[kZstdFrameHeaderMax];
    const ssize_t got = ::pread(input_.fd(), header, sizeof header, 0);
    if (got > 0) {
      const unsigned long long size = ZSTD_getFrameContentSize(header, size_t(got));
      if (size != ZSTD_CONTENTSIZE_UNKNOWN && size != ZSTD_CONTENTSIZE_ERROR) {
        announced_ = plausible_size(size, input_.file_size());
      }
    }
  }
  ~ZstdReader() override { ZSTD_freeDCtx(context_); }

  uint64_t announced_size() const override { return announced_; }

  Result<size_t> read(uint8_t* out, size_t capacity) override {
    ZSTD_outBuffer output{out, capacity, 0};
    while (output.pos < output.size) {
      if (frame_done_) {
        if (window_.pos == window_.size) {
          if (input_.ended()) break;
          Status filled = refill();
          if (!filled) return filled.error();
          continue;
        }
        // Another frame follows: it continues the stream.
        ZSTD_DCtx_reset(context_, ZSTD_reset_session_only);
        frame_done_ = false;
      }
      const size_t in_before = window_.pos, out_before = output.pos;
      const size_t code = ZSTD_decompressStream(context_, &output, &window_);
      if (ZSTD_isError(code)) return ErrorReport(ZSTD_getErrorName(code));
      if (code == 0) {
        frame_done_ = true;
        continue;
      }
      if (window_.pos == in_before && output.pos == out_before) {
        VORNALITH_CHECK(window_.pos == window_.size, "zstd stopped with unread input");
        if (input_.ended()) return ErrorReport("incomplete frame");
        Status filled = refill();
        if (!filled) return filled.error();
      }
    }
    return output.pos;
  }

 private:
  Status refill() {
    Result<std::span<const uint8_t>> window = input_.refill(0);
    if (!window) return std::move(window).error();
    window_ = {window.value().data(), window.value().size(), 0};
    return ok_status();
  }

  CompressedInput input_;
  ZSTD_DCtx* context_;
  ZSTD_inBuffer window_{nullptr, 0, 0};
  uint64_t announced_ = 0;
  bool frame_done_ = false;
};

}  // namespace

namespace {

// A zstd decoder for `input`; a failure of its set-up frees it.
Result<std::unique_ptr<DecompressingReader>> zstd_reader(CompressedInput input) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (context == nullptr) internal_failure("zstd returned null pointer when creating new context");
  size_t code = ZSTD_initDStream(context);
  if (!ZSTD_isError(code)) code = ZSTD_DCtx_loadDictionary(context, nullptr, 0);
  if (ZSTD_isError(code)) {
    ZSTD_freeDCtx(context);
    const char* name = ZSTD_getErrorName(code);
    if (!valid_utf8(reinterpret_cast<const uint8_t*>(name), std::strlen(name))) {
      internal_failure("bad error message from zstd");
    }
    return ErrorReport(name);
  }
  return std::unique_ptr<DecompressingReader>(
      std::make_unique<ZstdReader>(std::move(input), context));
}

// The input of a decoder that reads the whole file: a sized file read into memory first, so the
// decoder sees it all at once; anything else read a buffer at a time.
Result<CompressedInput> whole_compressed_input(const std::string& path, size_t buffer_size) {
  Result<std::unique_ptr<PlainReader>> opened = open_plain_reader(path);
  if (!opened) return std::move(opened).error();
  std::unique_ptr<PlainReader> file = std::move(opened).value();
  if (!file->sized()) {
    return CompressedInput(std::move(file), buffer_size);
  }
  GrowableBuffer buffer;
  const Status read = read_stream_to_end(*file, buffer);
  if (!read) return read.error();
  return CompressedInput(std::move(file), std::move(buffer).into_loaded_file());
}

// The reader of a compressed file over `input`.
Result<std::unique_ptr<DecompressingReader>> decompressing_reader(Compression compression,
                                                                  CompressedInput input) {
  if (compression == Compression::Gzip) {
    return std::unique_ptr<DecompressingReader>(std::make_unique<GzipReader>(std::move(input)));
  }
  return zstd_reader(std::move(input));
}

size_t input_buffer_size(Compression compression) {
  return compression == Compression::Gzip ? kGzipInputBuffer : ZSTD_DStreamInSize();
}

// A reader of a compressed file that reads it a buffer at a time.
Result<std::unique_ptr<DecompressingReader>> open_compressed_source(const std::string& path,
                                                                    Compression compression) {
  Result<std::unique_ptr<PlainReader>> opened = open_plain_reader(path);
  if (!opened) return std::move(opened).error();
  return decompressing_reader(
      compression, CompressedInput(std::move(opened).value(), input_buffer_size(compression)));
}

}  // namespace

Result<std::unique_ptr<DecompressingReader>> open_gz_source(const std::string& path) {
  return open_compressed_source(path, Compression::Gzip);
}

Result<std::unique_ptr<DecompressingReader>> open_zst_source(const std::string& path) {
  return open_compressed_source(path, Compression::Zstd);
}

Result<std::unique_ptr<DecompressingReader>> open_source_reader(const std::string& path) {
  const Compression compression = classify_source_path(path).compression;
  if (compression == Compression::None) return open_plain_source(path);
  return open_compressed_source(path, compression);
}

// ---- Loading ---------------------------------------------------------------------------------

Status read_stream_to_end(DecompressingReader& reader, GrowableBuffer& buffer) {
  const uint64_t announced = reader.announced_size();
  // Room for the announced size and the read that finds the end, so an exact announcement
  // never grows the buffer.
  if (announced != 0) {
    Status room = buffer.reserve(size_t(std::min<uint64_t>(announced, SIZE_MAX - kMinFreeSpace)) +
                                 kMinFreeSpace);
    if (!room) return room;
  }
  return read_to_end(buffer, [&](uint8_t* out, size_t room) { return reader.read(out, room); });
}

Result<LoadedFile> open_source(const std::string& path, bool parallel) {
  const Compression compression = classify_source_path(path).compression;
  if (compression == Compression::None) return read_plain_file(path, parallel);
  Result<CompressedInput> input = whole_compressed_input(path, input_buffer_size(compression));
  if (!input) return std::move(input).error();
  Result<std::unique_ptr<DecompressingReader>> opened =
      decompressing_reader(compression, std::move(input).value());
  if (!opened) return std::move(opened).error();
  GrowableBuffer buffer;
  const Status read = read_stream_to_end(*opened.value(), buffer);
  if (!read) return read.error();
  return std::move(buffer).into_loaded_file();
}

ErrorReport load_failure(const std::string& path, const ErrorReport& error) {
  return ErrorReport(error.kind(), utf8_lossy(path) + ": " + error.message());
}

Result<std::vector<LoadedFile>> load_source_files(const std::vector<std::string>& paths,
                                                  bool parallel) {
  std::vector<LoadedFile> files;
  if (!parallel) {
    files.reserve(paths.size());
    for (const std::string& path : paths) {
      Result<LoadedFile> file = open_source(path);
      if (!file) return load_failure(path, file.error());
      files.push_back(std::move(file).value());
    }
    return files;
  }
  files.resize(paths.size());
  std::atomic<bool> stop{false};
  std::mutex failure_lock;  // only ever try-locked: a worker never waits to report
  std::optional<ErrorReport> failure;
  pool::parallel_for(paths.size(), [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end && !stop.load(std::memory_order_relaxed); ++i) {
      Result<LoadedFile> file = open_source(paths[i], /*parallel=*/true);
      if (!file) {
        ErrorReport report = load_failure(paths[i], file.error());
        std::unique_lock<std::mutex> lock(failure_lock, std::try_to_lock);
        if (lock.owns_lock() && !failure) failure = std::move(report);
        stop.store(true, std::memory_order_relaxed);
        return;
      }
      if (stop.load(std::memory_order_relaxed)) return;  // the file is released right here
      files[i] = std::move(file).value();
    }
  });
  if (failure) return std::move(*failure);
  return files;
}

std::string document_failure_message(const std::vector<std::string>& paths,
                                     const std::vector<std::span<const uint8_t>>& views,
                                     const DocumentFailure& failure) {
  const JsonlFailure* line = std::get_if<JsonlFailure>(&failure);
  const Utf8Failure* text = std::get_if<Utf8Failure>(&failure);
  const uint8_t* at = line != nullptr ? line->line : text->at;
  for (size_t i = 0; i < views.size(); ++i) {
    const std::span<const uint8_t> v = views[i];
    if (at < v.data() || at >= v.data() + v.size()) continue;
    const std::string path = utf8_lossy(paths[i]);
    if (line != nullptr) {
      return path + ": line " + std::to_string(jsonl_line_number(v, at)) + ": " + line->reason;
    }
    return path + ": " + invalid_utf8_document_message(uint64_t(at - v.data()), text->error_len);
  }
  internal_failure("a failing document lies outside every loaded file");
}

}  // namespace vornalith

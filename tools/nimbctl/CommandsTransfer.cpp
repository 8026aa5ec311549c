// Commands that stream image data through nimbctl: put, get, the metadata
// sub-image, and verify.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "Commands.h"
#include "Digest.h"
#include "Failure.h"
#include "Progress.h"
#include "System.h"

namespace nimbctl {
namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Turns a pending interrupt into a Failure with the interrupt's own exit code. The transfer loops
// call it once per piece, so a stop reaches their catch blocks between two pieces and the usual
// clean-up runs.
void checkInterrupt(const std::string& step) {
  if (sys::interrupted())
    throw Failure(step, STS_EABORT, "interrupted", sys::interruptExitCode());
}

// A file or standard input ("-"), read in whole pieces.
class Input {
 public:
  // Standard input is borrowed from Io, a named file is opened here; own_ records which, so that
  // the destructor closes just the latter. A failed open throws with nothing left to close.
  Input(const Io& io, const std::string& path) : path_(path) {
    if (path == "-") {
      stream_ = io.in;
      label_ = "standard input";
    } else {
      stream_ = std::fopen(path.c_str(), "rb");
      if (stream_ == nullptr)
        throw Failure("open file " + quoted(path), 0, sys::errnoText(errno)).withExitCode(EXIT_LOCAL_IO);
      own_ = true;
      label_ = quoted(path);
    }
    // Empty where no size can be told. The put commands then pass 0 to Progress, and verify probes
    // for surplus bytes at the end instead.
    size_ = sys::streamSize(stream_);
  }
  ~Input() {
    if (own_) std::fclose(stream_);
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  const std::string& label() const { return label_; }
  std::optional<uint64_t> size() const { return size_; }

  // Fills `buffer` unless the input ends first; returns the bytes read.
  size_t read(void* buffer, size_t length, const std::string& step) {
    // Goes on after a partial fread, as a pipe may hand over less than was asked. Callers rely on
    // this: a count below `length` means the end of the input, not a slow writer.
    size_t got = 0;
    while (got < length) {
      size_t n = std::fread(static_cast<char*>(buffer) + got, 1, length - got, stream_);
      got += n;
      if (n > 0) continue;
      if (std::feof(stream_)) break;
      int error = errno;
      if (std::ferror(stream_)) {
        // A signal that broke the read is no read error: checkInterrupt ends the command if the
        // user asked for that; otherwise the error flag is cleared and reading resumes with `got`
        // intact.
        if (error == EINTR) {
          checkInterrupt(step);
          std::clearerr(stream_);
          continue;
        }
        throw Failure("read " + label_, 0, sys::errnoText(error)).withExitCode(EXIT_LOCAL_IO);
      }
    }
    return got;
  }

  // Moves `count` bytes forward (by reading, where the input cannot seek).
  void skip(uint64_t count, const std::string& step) {
    if (count == 0) return;
    // If the size is unknown or the seek fails, the bytes are read and dropped, at most 1 MiB at a
    // time: 2,500,000 bytes of a pipe go as 1,048,576, 1,048,576 and 402,848.
    if (size_ && sys::seekForward(stream_, count)) return;
    std::vector<char> scratch(std::min<uint64_t>(count, 1 << 20));
    while (count > 0) {
      size_t n = read(scratch.data(), static_cast<size_t>(std::min<uint64_t>(count, scratch.size())),
                      step);
      // An input that ends inside the skipped part is no error here; the reads that follow find it
      // at its end.
      if (n == 0) break;
      count -= n;
    }
  }

 private:
  std::string path_;
  std::string label_;
  FILE* stream_ = nullptr;
  bool own_ = false;
  std::optional<uint64_t> size_;
};

// A file that appears complete or not at all, or standard output ("-").
// Into a new file, blocks of zeros (whole, aligned blocks of the file) are
// skipped rather than written, so that a sparse image restores sparse; the
// file is cut to its length at the end, which keeps a trailing hole. A pipe,
// a device or standard output gets every byte.
class Sink {
 public:
  static constexpr size_t kBlock = 4096;

  // AtomicFile owns the stream of a named file. Blocks are skipped just in a new file: in one that
  // already had contents, a skipped block would leave the old bytes showing through.
  Sink(const Io& io, const std::string& path, bool force) {
    if (path == "-") {
      stream_ = io.out;
      label_ = "standard output";
    } else {
      file_.reset(new sys::AtomicFile(path, force));
      stream_ = file_->stream();
      label_ = quoted(path);
      sparse_ = file_->isNewFile();
    }
  }
  const std::string& label() const { return label_; }

  // Cuts the data at the file's own 4096-byte boundaries, whatever the piece size. With position_
  // 6000 and 10,000 bytes to write, the parts are 2192, 4096 and 3712 bytes, and the middle one
  // alone can become a hole.
  void write(const void* data, size_t length) {
    if (!sparse_) {
      put(data, length);
      return;
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    size_t at = 0;
    while (at < length) {
      const size_t inBlock = kBlock - static_cast<size_t>(position_ % kBlock);
      const size_t n = std::min(inBlock, length - at);
      // n equals kBlock only when position_ is on a block boundary and a whole block is at hand; a
      // shorter run of zeros is written like other data.
      if (n == kBlock && allZero(bytes + at, n)) {
        hole_ = true;
      } else {
        // The stream stayed where the last written block ended, so one seek carries it over
        // however many blocks were skipped. Without it the data would land inside the hole.
        if (hole_ && !sys::seekTo(stream_, position_))
          throw Failure("write " + label_, 0, sys::errnoText(errno)).withExitCode(EXIT_LOCAL_IO);
        hole_ = false;
        put(bytes + at, n);
      }
      position_ += n;
      at += n;
    }
  }
  // Must follow the last write. If the file ends in skipped blocks, nothing has yet extended it
  // that far, so it is set to position_ before the AtomicFile is committed.
  void commit() {
    if (sparse_ && !sys::truncateTo(stream_, position_))
      throw Failure("write " + label_, 0, sys::errnoText(errno)).withExitCode(EXIT_LOCAL_IO);
    if (file_) {
      file_->commit();
      return;
    }
    // Buffered bytes may fail to go out only now, so a full disk or a closed pipe is reported
    // here.
    if (std::fflush(stream_) != 0) throw Failure("write " + label_, 0, sys::errnoText(errno)).withExitCode(EXIT_LOCAL_IO);
  }

 private:
  static bool allZero(const unsigned char* bytes, size_t length) {
    static const unsigned char kZeros[kBlock] = {};
    return std::memcmp(bytes, kZeros, length) == 0;
  }
  void put(const void* data, size_t length) {
    if (length > 0 && std::fwrite(data, 1, length, stream_) != length)
      throw Failure("write " + label_, 0, sys::errnoText(errno)).withExitCode(EXIT_LOCAL_IO);
  }

  std::unique_ptr<sys::AtomicFile> file_;
  FILE* stream_ = nullptr;
  std::string label_;
  bool sparse_ = false;
  bool hole_ = false;       // the last block was skipped
  uint64_t position_ = 0;   // bytes of the file so far, holes included
};

// With no measurable time the byte count itself serves as the rate, which avoids a division by
// zero.
std::string rateText(uint64_t bytes, double seconds) {
  char text[96];
  std::snprintf(text, sizeof(text), "in %.2f s (%s/s)", seconds,
                humanBytes(seconds > 0 ? static_cast<uint64_t>(bytes / seconds) : bytes).c_str());
  return text;
}

// The commands call this before they contact the server, so a bad size or a lack of memory leaves
// nothing behind there.
std::vector<unsigned char> pieceBuffer(const std::string& pieceSize) {
  size_t size = parsePieceSize(pieceSize);
  try {
    return std::vector<unsigned char>(size);
  } catch (const std::bad_alloc&) {
    throw Failure("allocate a piece buffer", STS_ENOMEM, std::to_string(size) + " bytes");
  }
}

void refuseJsonOnStdout(const Context& c, const std::string& path) {
  if (path == "-" && c.options().json)
    throw UsageError("--json cannot be used while the data goes to standard output");
}

std::string shortReadText(uint64_t got, size_t want, uint64_t offset) {
  return "the plug-in returned " + std::to_string(got) + " of " + std::to_string(want) +
         " bytes at offset " + std::to_string(offset);
}

// Image put and get end alike: the digest line and the result record.
void reportTransfer(Context& c, const TransferOptions& o, uint64_t bytes, double seconds,
                    const std::string& sha) {
  c.out().line("sha256 " + sha);
  c.out().result(Json::object()
                     .set("image", o.image)
                     .set("storage_unit", o.lsu)
                     .set("bytes", bytes)
                     .set("seconds", seconds)
                     .set("sha256", sha));
}

}  // namespace

// Stores the input as a new image and hashes the bytes it writes. The name, piece size, definition
// and input file are checked before the server is contacted, so a mistake in them creates no
// image.
int imagePut(Context& c, const TransferOptions& o) {
  checkImageName(o.image);
  std::vector<unsigned char> buffer = pieceBuffer(o.pieceSize);
  ImageDef def = o.definition.make(o.image);
  Input input(c.io(), o.file);
  auto lsu = c.server().openLsu(o.lsu);
  auto image = lsu->createImage(def);

  const std::string step = "write image " + quoted(o.image);
  Sha256 digest;
  Progress progress(c.io().err, c.progressStyle(), "put " + o.image, input.size().value_or(0));
  uint64_t offset = 0;
  // The watch reports into `progress`, so it must end first: both exits below reset it before they
  // touch the display. It may be null.
  auto watch = c.watchRetries(progress);
  try {
    while (true) {
      checkInterrupt(step);
      size_t n = input.read(buffer.data(), buffer.size(), step);
      if (n == 0) break;
      image->write(buffer.data(), n, offset);
      digest.update(buffer.data(), n);
      offset += n;
      progress.add(n);
      // A short piece can only be the last. With 64 KiB pieces a file of 150,000 bytes goes out as
      // 65,536, 65,536 and 18,928 bytes; one of exactly 131,072 takes a third read, which returns
      // 0 and ends the loop above.
      if (n < buffer.size()) break;
    }
    // An interrupt that came during the last piece must still stop the put before the image is
    // closed.
    checkInterrupt(step);
    image->close(true);
  } catch (...) {
    watch.reset();
    progress.abandon();
    // Ownership of the unfinished image passes on here, with the user's choice to keep it. A
    // failing close ends up here too, since it lies inside the try.
    discardPartial(c, *lsu, std::move(image), o.keepPartial);
    throw;
  }
  watch.reset();
  progress.finish();
  double seconds = progress.seconds();
  std::string sha = digest.hex();
  c.out().line("stored " + input.label() + " as image " + quoted(o.image) + " in storage unit " +
               quoted(o.lsu) + ": " + std::to_string(offset) + " bytes (" + humanBytes(offset) +
               ") " + rateText(offset, seconds));
  reportTransfer(c, o, offset, seconds, sha);
  return EXIT_OK;
}

// Restores an image to a file or standard output. The target is opened after the image's status
// has been judged, so a refused restore does not touch an existing file.
int imageGet(Context& c, const TransferOptions& o) {
  checkImageName(o.image);
  refuseJsonOnStdout(c, o.file);
  std::vector<unsigned char> buffer = pieceBuffer(o.pieceSize);
  auto lsu = c.server().openLsu(o.lsu);
  ImageInfo info = lsu->imageInfo(o.image);
  if (info.status != IMAGE_COMPLETE) {
    std::string what = "image " + quoted(o.image) + " is " + imageStatusText(info.status) +
                       " (status " + std::to_string(info.status) + ")";
    if (!o.allowIncomplete)
      throw Failure("restore image " + quoted(o.image), 0,
                    what + ": its data may end early or hold gaps")
          .withHint("give --allow-incomplete to restore what it holds all the same");
    c.warn(what);
  }
  auto image = lsu->openImage(info.def, STS_OPEN_READ);
  Sink sink(c.io(), o.file, o.force);
  // Has to precede the first printed line, or messages would mix with the image data on standard
  // output.
  if (o.file == "-") c.out().redirectText(c.io().err);

  const std::string step = "read image " + quoted(o.image);
  Sha256 digest;
  Progress progress(c.io().err, c.progressStyle(), "get " + o.image, info.size);
  uint64_t offset = 0;
  auto watch = c.watchRetries(progress);
  try {
    while (offset < info.size) {
      checkInterrupt(step);
      // The minimum is taken in 64 bits before the cast, so a remainder larger than size_t cannot
      // be cut wrongly.
      size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), info.size - offset));
      uint64_t got = image->read(buffer.data(), want, offset);
      if (got != want)
        throw Failure(step, 0,
                      shortReadText(got, want, offset) + " of " + std::to_string(info.size));
      sink.write(buffer.data(), want);
      digest.update(buffer.data(), want);
      offset += want;
      progress.add(want);
    }
    // The image is closed before the file is committed: if the close fails, the target does not
    // appear.
    image->close(true);
    sink.commit();
  } catch (...) {
    // Comes first, while the image is still open; unwinding destroys it after this block.
    // Context::pluginCause() prefers a kept cause to what the log says later.
    c.keepFailureCause();
    watch.reset();
    progress.abandon();
    throw;
  }
  watch.reset();
  progress.finish();
  double seconds = progress.seconds();
  std::string sha = digest.hex();
  c.out().line("restored image " + quoted(o.image) + " from storage unit " + quoted(o.lsu) +
               " to " + sink.label() + ": " + std::to_string(offset) + " bytes (" +
               humanBytes(offset) + ") " + rateText(offset, seconds));
  reportTransfer(c, o, offset, seconds, sha);
  return EXIT_OK;
}

// Writes the input into the metadata of an existing image, from a given offset. As the image was
// there before, a failure discards nothing of it.
int metaPut(Context& c, const TransferOptions& o) {
  checkImageName(o.image);
  std::vector<unsigned char> buffer = pieceBuffer(o.pieceSize);
  uint64_t base = parseSize(o.offset, "offset");
  Input input(c.io(), o.file);
  auto lsu = c.server().openLsu(o.lsu);
  ImageInfo info = lsu->imageInfo(o.image);
  // The parent's own definition: the metadata sub-image takes its fields.
  auto image = lsu->openImage(info.def, STS_OPEN_READ);
  const std::string step = "write metadata of image " + quoted(o.image);
  Progress progress(c.io().err, c.progressStyle(), "meta put " + o.image,
                    input.size().value_or(0));
  uint64_t done = 0;
  try {
    while (true) {
      checkInterrupt(step);
      size_t n = input.read(buffer.data(), buffer.size(), step);
      if (n == 0) break;
      image->writeMeta(buffer.data(), n, base + done);
      done += n;
      progress.add(n);
      if (n < buffer.size()) break;
    }
    image->close(true);
  } catch (...) {
    progress.abandon();
    throw;
  }
  progress.finish();
  c.out().line("stored " + std::to_string(done) + " bytes of metadata for image " +
               quoted(o.image) + " at offset " + std::to_string(base));
  c.out().result(Json::object()
                     .set("image", o.image)
                     .set("storage_unit", o.lsu)
                     .set("offset", base)
                     .set("bytes", done));
  return EXIT_OK;
}

// The metadata's length is not known beforehand, so the progress total is 0 and the loop runs
// until a short read. 8192 bytes in 4096-byte pieces take three reads, the third returning 0.
int metaGet(Context& c, const TransferOptions& o) {
  checkImageName(o.image);
  refuseJsonOnStdout(c, o.file);
  std::vector<unsigned char> buffer = pieceBuffer(o.pieceSize);
  auto lsu = c.server().openLsu(o.lsu);
  ImageInfo info = lsu->imageInfo(o.image);
  auto image = lsu->openImage(info.def, STS_OPEN_READ);
  Sink sink(c.io(), o.file, o.force);
  if (o.file == "-") c.out().redirectText(c.io().err);
  const std::string step = "read metadata of image " + quoted(o.image);
  Progress progress(c.io().err, c.progressStyle(), "meta get " + o.image, 0);
  uint64_t done = 0;
  try {
    while (true) {
      checkInterrupt(step);
      uint64_t got = 0;
      try {
        got = image->readMeta(buffer.data(), buffer.size(), done);
      } catch (Failure& f) {
        // Only on the first read does this code suggest that there is no metadata at all. The hint
        // is put on the caught object itself, so the plain `throw` carries it along.
        if (done == 0 && f.code() == STS_ENOENT)
          f.withHint("image " + quoted(o.image) + " may have no metadata (nimbctl meta put "
                     "stores some)");
        throw;
      }
      // Checked before the count is used: a larger one would make the sink read past the end of
      // the buffer.
      if (got > buffer.size())
        throw Failure(step, STS_ESOFTWARE, "the plug-in reported more bytes than asked for");
      sink.write(buffer.data(), static_cast<size_t>(got));
      done += got;
      progress.add(got);
      // The metadata ends where a read comes back short.
      if (got < buffer.size()) break;
    }
    image->close(true);
    sink.commit();
  } catch (...) {
    progress.abandon();
    throw;
  }
  progress.finish();
  c.out().line("restored " + std::to_string(done) + " bytes of metadata of image " +
               quoted(o.image) + " to " + sink.label());
  c.out().result(
      Json::object().set("image", o.image).set("storage_unit", o.lsu).set("bytes", done));
  return EXIT_OK;
}

namespace {

// The bytes a verify reads: `length` bytes of the image from `offset`,
// compared with the input from `fileOffset`.
struct VerifyRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  // Tells an explicit length of 0 from a missing one, and decides whether the input has to end
  // where the image does.
  bool lengthGiven = false;
  uint64_t fileOffset = 0;
};

VerifyRange parseVerifyRange(const VerifyOptions& o) {
  VerifyRange r;
  r.offset = parseSize(o.offset, "offset");
  r.fileOffset = parseSize(o.fileOffset, "file offset");
  r.lengthGiven = !o.length.empty();
  r.length = r.lengthGiven ? parseSize(o.length, "length") : 0;
  return r;
}

// Fits the range to the image (without --length: the rest of it) and, when
// the input's size is known, checks that it holds as many bytes.
void fitVerifyRange(VerifyRange& r, uint64_t imageSize, const Input* input,
                    const std::string& step) {
  // Must come first, as it keeps the subtractions below from wrapping. An offset equal to the size
  // passes and leaves an empty range.
  if (r.offset > imageSize)
    throw Failure(step, 0,
                  "offset " + std::to_string(r.offset) + " lies beyond its end (" +
                      std::to_string(imageSize) + " bytes)");
  if (!r.lengthGiven) r.length = imageSize - r.offset;
  // Compared by subtraction because offset + length could overflow. In an image of 1000 bytes,
  // offset 400 leaves 600, so a length of 700 is refused.
  if (r.length > imageSize - r.offset)
    throw Failure(step, 0,
                  "the range " + std::to_string(r.offset) + "+" + std::to_string(r.length) +
                      " reaches beyond its end (" + std::to_string(imageSize) + " bytes)");
  // With an explicit length the input may be longer, and one too short shows up during the
  // comparison. Otherwise the rests must agree: 600 image bytes match a 900-byte file read from
  // offset 300.
  if (input && !r.lengthGiven && input->size()) {
    uint64_t fileSize = *input->size();
    uint64_t rest = fileSize > r.fileOffset ? fileSize - r.fileOffset : 0;
    if (rest != r.length)
      throw Failure(step, 0,
                    "sizes differ: the image holds " + std::to_string(r.length) + " bytes, " +
                        input->label() + " " + std::to_string(rest),
                    EXIT_MISMATCH);
  }
}

// Compares `want` bytes read from the image, `done` bytes into the range,
// with the input's next bytes; the first difference ends the verify.
void compareWithInput(Input& input, const unsigned char* read, std::vector<unsigned char>& expected,
                      size_t want, uint64_t done, const VerifyRange& r, const std::string& step) {
  size_t have = input.read(expected.data(), want, step);
  size_t same = 0;
  size_t limit = std::min(have, want);
  // One memcmp settles the usual case; the byte loop finds the position to report. A difference in
  // the common part is reported ahead of a premature end: if 1000 of 4096 bytes arrive and agree,
  // `same` reaches 1000 and the end is reported.
  if (std::memcmp(read, expected.data(), limit) == 0 && have >= want) return;
  while (same < limit && read[same] == expected[same]) ++same;
  if (same == limit && have < want)
    throw Failure(step, 0,
                  input.label() + " ends after " + std::to_string(done + have) +
                      " bytes; the image range holds " + std::to_string(r.length),
                  EXIT_MISMATCH);
  throw Failure(step, 0,
                "differs from " + input.label() + " at image offset " +
                    std::to_string(r.offset + done + same) + " (file offset " +
                    std::to_string(r.fileOffset + done + same) + ")",
                EXIT_MISMATCH);
}

// Reads the range from the image in pieces of `buffer`'s size, compares it
// with the input (if any) and closes the image; returns the range's SHA-256.
std::string readAndCompare(Context& c, Image& image, const VerifyOptions& o,
                           const VerifyRange& r, Input* input,
                           std::vector<unsigned char>& buffer, const std::string& step) {
  std::vector<unsigned char> expected(input ? buffer.size() : 0);
  Sha256 digest;
  Progress progress(c.io().err, c.progressStyle(), "verify " + o.image, r.length);
  uint64_t done = 0;
  auto watch = c.watchRetries(progress);
  try {
    while (done < r.length) {
      checkInterrupt(step);
      size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), r.length - done));
      uint64_t got = image.read(buffer.data(), want, r.offset + done);
      if (got != want) throw Failure(step, 0, shortReadText(got, want, r.offset + done));
      digest.update(buffer.data(), want);
      if (input) compareWithInput(*input, buffer.data(), expected, want, done, r, step);
      done += want;
      progress.add(want);
    }
    image.close(true);
    // Sizes could not be compared beforehand when the input's is unknown. The whole range has
    // matched by now, so one more byte is enough to prove the input longer.
    if (input && !r.lengthGiven && !input->size()) {
      unsigned char extra;
      if (input->read(&extra, 1, step) == 1)
        throw Failure(step, 0, input->label() + " holds more than the image's " +
                                   std::to_string(r.length) + " bytes",
                      EXIT_MISMATCH);
    }
  } catch (...) {
    c.keepFailureCause();
    watch.reset();
    progress.abandon();
    throw;
  }
  watch.reset();
  progress.finish();
  return digest.hex();
}

// Checks the SHA-256 against --sha256 (if given) and prints the result.
void reportVerified(Context& c, const VerifyOptions& o, const VerifyRange& r, uint64_t imageSize,
                    const Input* input, const std::string& sha, const std::string& step) {
  // The end shown is exclusive: offset 100 with length 50 reads as bytes 100..150.
  std::string range = r.offset == 0 && r.length == imageSize
                          ? "image " + quoted(o.image)
                          : "bytes " + std::to_string(r.offset) + ".." +
                                std::to_string(r.offset + r.length) + " of image " +
                                quoted(o.image);
  bool compared = input || !o.sha256.empty();
  if (!o.sha256.empty()) {
    std::string want = o.sha256;
    std::transform(want.begin(), want.end(), want.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (want != sha)
      throw Failure(step, 0, "its SHA-256 is " + sha + ", not " + want, EXIT_MISMATCH);
  }
  if (input)
    c.out().line("verified " + range + " against " + input->label() +
                 (r.fileOffset != 0 ? " from offset " + std::to_string(r.fileOffset) : "") +
                 ": " + std::to_string(r.length) + " bytes match");
  else if (compared)
    c.out().line("verified " + range + ": " + std::to_string(r.length) +
                 " bytes, SHA-256 matches");
  else
    c.out().line("sha256 " + sha + "  " + range + " (" + std::to_string(r.length) + " bytes)");
  Json j = Json::object()
               .set("image", o.image)
               .set("storage_unit", o.lsu)
               .set("offset", r.offset)
               .set("bytes", r.length)
               .set("sha256", sha);
  // A mismatch has thrown by now, so the field is either true or absent; absent means that there
  // was nothing to compare with.
  if (compared) j.set("match", true);
  c.out().result(j);
}

}  // namespace

// Checks an image against a file or a digest, or just prints its digest. The range is fitted to
// the image's size before the image is opened, so an impossible range costs no data read.
int verify(Context& c, const VerifyOptions& o) {
  checkImageName(o.image);
  if (!o.file.empty() && !o.sha256.empty())
    throw UsageError("give either --file or --sha256, not both");
  if (!o.sha256.empty() && !Sha256::isHexDigest(o.sha256))
    throw UsageError("--sha256 needs 64 hexadecimal digits");
  std::vector<unsigned char> buffer = pieceBuffer(o.pieceSize);
  VerifyRange range = parseVerifyRange(o);

  std::unique_ptr<Input> input;
  if (!o.file.empty()) input.reset(new Input(c.io(), o.file));
  auto lsu = c.server().openLsu(o.lsu);
  ImageInfo info = lsu->imageInfo(o.image);
  const std::string step = "verify image " + quoted(o.image);
  fitVerifyRange(range, info.size, input.get(), step);
  if (input) input->skip(range.fileOffset, step);

  auto image = lsu->openImage(info.def, STS_OPEN_READ);
  std::string sha = readAndCompare(c, *image, o, range, input.get(), buffer, step);
  reportVerified(c, o, range, info.size, input.get(), sha, step);
  return EXIT_OK;
}

}  // namespace nimbctl

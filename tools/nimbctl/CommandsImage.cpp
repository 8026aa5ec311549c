// Commands on the images of a storage unit that move no image data through
// nimbctl: listing, describing, deleting and inclusion.
#include <map>

#include "Commands.h"
#include "Failure.h"
#include "Progress.h"
#include "System.h"

namespace nimbctl {
namespace {

// Adds the quotes without escaping anything inside, so text that holds a quote itself comes out as
// it is. That is enough for messages; a command meant to be pasted into a shell goes through
// Context::commandLine() instead, which does its own quoting.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Text that parseEpochSeconds() rejects gives a default-constructed Json rather than an error, so
// one odd stored date does not stop an image from being described.
Json epochOrNull(const std::string& stored) {
  auto seconds = parseEpochSeconds(stored);
  if (!seconds) return Json();
  return Json(static_cast<uint64_t>(*seconds));
}

// Used by the long list and by image info, so both give scripts the same members. Each date goes
// out twice: a stored "1714564800" becomes "2024-05-01T12:00:00Z" in date and the number
// 1714564800 in date_epoch.
Json infoJson(const ImageInfo& info) {
  return Json::object()
      .set("image", info.def.name)
      .set("storage_unit", info.lsu)
      .set("server", info.server)
      .set("size", info.size)
      .set("status", info.status)
      .set("status_text", imageStatusText(info.status))
      .set("date", showDate(info.def.date))
      .set("date_epoch", epochOrNull(info.def.date))
      .set("full_date", showDate(info.def.fullDate))
      .set("full_date_epoch", epochOrNull(info.def.fullDate))
      .set("policy", info.def.policy)
      .set("format", info.def.format)
      .set("save_as", info.def.saveAs)
      .set("flags", info.def.flags);
}

}  // namespace

// The short form needs only the names; the long form asks the plug-in about each name, one call
// per image. The JSON array therefore holds plain strings in the first case and infoJson() objects
// in the second.
int imageList(Context& c, const ImageOptions& o) {
  auto lsu = c.server().openLsu(o.lsu);
  std::vector<std::string> names = lsu->imageNames();
  Json list = Json::array();
  // The column widths here must match those of the row format below, or the headings no longer
  // stand over their values.
  if (o.longList && !names.empty() && !c.out().json()) {
    char header[160];
    std::snprintf(header, sizeof(header), "%-32s %14s  %-13s %s", "IMAGE", "BYTES", "STATUS",
                  "DATE");
    c.out().line(header);
  }
  for (const auto& name : names) {
    if (!o.longList) {
      // The short form never asks the plug-in about a name, so entries that are empty or contain a
      // slash are dropped by their text alone, and without a note.
      if (name.empty() || name.find('/') != std::string::npos) continue;
      c.out().line(name);
      list.push(name);
      continue;
    }
    ImageInfo info;
    try {
      info = lsu->imageInfo(name);
    } catch (const Failure& f) {
      // Something in the container that the plug-in cannot describe (an
      // object another tool put there, an image deleted meanwhile) is not
      // an image of the unit.
      if (f.code() != STS_ENOENT && f.code() != STS_EINVAL) throw;
      // Only these two codes skip an entry. Other failures are rethrown above and end the listing,
      // so a broken connection is not mistaken for a unit full of foreign objects.
      c.note("skipped " + quoted(name) + ": not an image the plug-in can describe");
      continue;
    } catch (const UsageError&) {
      c.note("skipped " + quoted(name) + ": not an image name");
      continue;
    }
    // snprintf cuts a longer row at 1199 characters instead of overrunning the buffer. A name of
    // more than 32 characters is printed whole and pushes the later columns to the right.
    char row[1200];
    std::snprintf(row, sizeof(row), "%-32s %14llu  %-13s %s", name.c_str(),
                  static_cast<unsigned long long>(info.size), imageStatusText(info.status),
                  showDate(info.def.date).c_str());
    c.out().line(row);
    list.push(infoJson(info));
  }
  // Tests the names as received, not the rows printed: a unit whose entries were all skipped gets
  // the skip notes, not this one.
  if (names.empty() && !c.out().json())
    c.note("storage unit " + quoted(o.lsu) + " holds no images");
  c.out().result(Json::object().set("storage_unit", o.lsu).set("images", list));
  return EXIT_OK;
}

// Stops at the first image that cannot be described, since nothing here catches the failure;
// result() is then not reached, though text lines for earlier images have already been passed to
// the output.
int imageInfo(Context& c, const ImageOptions& o) {
  // All names are checked before the session is opened, so a malformed last name is reported
  // before the first image is looked up.
  for (const auto& name : o.images) checkImageName(name);
  auto lsu = c.server().openLsu(o.lsu);
  Json list = Json::array();
  Json single;
  bool first = true;
  for (const auto& name : o.images) {
    ImageInfo info = lsu->imageInfo(name);
    // The empty line goes between images, not after the last one.
    if (!first) c.out().line("");
    first = false;
    c.out().line("image:        " + info.def.name);
    c.out().line("storage unit: " + info.lsu);
    c.out().line("server:       " + info.server);
    c.out().line("size:         " + std::to_string(info.size) + " bytes (" +
                 humanBytes(info.size) + ")");
    c.out().line("status:       " + std::to_string(info.status) + " (" +
                 imageStatusText(info.status) + ")");
    c.out().line("date:         " + showDate(info.def.date));
    c.out().line("full date:    " + showDate(info.def.fullDate));
    c.out().line("policy:       " + info.def.policy);
    c.out().line("format:       " + info.def.format);
    c.out().line("save-as:      " + std::to_string(info.def.saveAs));
    c.out().line("flags:        " + std::to_string(info.def.flags));
    list.push(infoJson(info));
    // Overwritten on each pass; it is used only when there is exactly one image, where the last is
    // also the first.
    single = infoJson(info);
  }
  // One image: the object itself, which is what scripts usually want.
  c.out().result(o.images.size() == 1 ? single : Json::object().set("images", list));
  return EXIT_OK;
}

int imageDelete(Context& c, const ImageOptions& o) {
  for (const auto& name : o.images) checkImageName(name);
  auto lsu = c.server().openLsu(o.lsu);
  Json deleted = Json::array();
  Json kept = Json::array();
  Json failed = Json::array();
  std::vector<Failure> failures;
  for (const auto& name : o.images) {
    try {
      // The plug-in answers 2060013 for a name it holds nothing of and for an
      // image deleted already; the look-up reports both first, as a look-up.
      lsu->imageInfo(name);
      size_t mark = c.pluginLog() != nullptr ? c.pluginLog()->newText().size() : 0;
      lsu->deleteImage(name);
      std::vector<std::string> users;
      if (c.pluginLog() != nullptr) {
        std::string text = c.pluginLog()->newText();
        users = imagesUsingDeleted(text.substr(std::min(mark, text.size())), name);
      }
      if (users.empty()) {
        c.out().line("deleted image " + quoted(name) + " from storage unit " + quoted(o.lsu));
        deleted.push(name);
        continue;
      }
      std::string list;
      for (const auto& u : users) list += (list.empty() ? "" : ", ") + quoted(u);
      std::string count = users.size() == 1 ? "the image that uses its data is"
                                            : "the " + std::to_string(users.size()) +
                                                  " images that use its data are";
      c.out().line("deleted image " + quoted(name) + " from storage unit " + quoted(o.lsu) +
                   ": its data is kept until " + count + " deleted (" + list + ")");
      Json who = Json::array();
      for (const auto& u : users) who.push(u);
      kept.push(Json::object().set("image", name).set("used_by", who));
    } catch (const Failure& f) {
      // The other names are still worth deleting; each failure is reported.
      std::string message = f.what();
      std::string cause = f.code() != 0 ? c.pluginCause() : "";
      if (!cause.empty() && message.find(cause) == std::string::npos)
        message += " (cause: " + cause + ")";
      c.warn(message);
      if (!f.hint().empty()) c.warn(f.hint());
      failed.push(Json::object().set("image", name).set("code", f.code()).set("message", message));
      failures.push_back(f);
    }
  }
  c.out().result(Json::object()
                     .set("storage_unit", o.lsu)
                     .set("deleted", deleted)
                     .set("kept_for_users", kept)
                     .set("failed", failed));
  if (failures.size() == 1 && o.images.size() == 1) throw failures.front();
  if (!failures.empty()) {
    // One kind of failure for every name keeps its exit status (all not
    // found, the store down); a mixture is a plain failure.
    int exitCode = failures.front().exitCode();
    for (const auto& f : failures)
      if (f.exitCode() != exitCode) exitCode = EXIT_FAILED;
    throw Failure("delete images", 0,
                  std::to_string(failures.size()) + " of " + std::to_string(o.images.size()) +
                      " could not be deleted",
                  exitCode);
  }
  return EXIT_OK;
}

namespace {

// The plug-in code of the failure being handled (0 when it is not one of
// the plug-in's). Called inside a catch block.
uint32_t currentFailureCode() {
  try {
    throw;
  } catch (const Failure& f) {
    return f.code();
  } catch (...) {
    return 0;
  }
}

}  // namespace

// Removes what a failed command left of a new image, unless asked to keep it.
// Called inside the catch block of the failure.
void discardPartial(Context& c, const Lsu& lsu, std::unique_ptr<Image> image, bool keep) {
  c.keepFailureCause();
  std::string name = image->name();
  const uint32_t code = currentFailureCode();
  image.reset();  // closes it as incomplete
  if (code == STS_EEXIST) {
    // Another writer took the name: what the store holds under it is that
    // writer's image, and nothing of it may go.
    c.warn("image " + quoted(name) + " was taken by another writer; nothing of it is removed");
    return;
  }
  if (keep) {
    c.warn("kept the incomplete image " + quoted(name) + " (--keep-partial)");
    return;
  }
  try {
    lsu.deleteImage(name);
    c.note("removed the incomplete image " + quoted(name));
  } catch (const std::exception& e) {
    std::string why = e.what();
    const auto* failure = dynamic_cast<const Failure*>(&e);
    if (failure != nullptr && failure->code() != 0 && c.pluginLog() != nullptr) {
      std::string cause = lastFailureCause(c.pluginLog()->newText(), sys::processId());
      if (!cause.empty() && why.find(cause) == std::string::npos) why += " (cause: " + cause + ")";
    }
    c.addAfterword("could not remove the incomplete image " + quoted(name) + ": " + why);
    c.addAfterword("the incomplete image " + quoted(name) + " is still in storage unit " +
                   quoted(lsu.name()) + "; remove it once the store answers again with: " +
                   c.commandLine({"image", "delete", "--lsu", lsu.name(), name}));
  }
}

namespace {

// The new image's definition and the --from ranges it is built from.
struct IncludePlan {
  // Made by DefinitionOptions::make(), which also checks the dates.
  ImageDef def;
  // In command-line order, which matters: a range without a destination follows the one before it.
  // Lengths and destinations may still be open until openIncludeSources() fills them in.
  std::vector<IncludeRange> ranges;
};

// Reads the options and checks them as far as they can be before the store
// is asked: names, and the layout where every destination is given.
IncludePlan parseIncludePlan(const IncludeOptions& o) {
  if (o.from.empty()) throw UsageError("image include needs at least one --from range");
  IncludePlan plan;
  for (const auto& text : o.from) plan.ranges.push_back(parseIncludeRange(text));
  plan.def = o.definition.make(o.image);
  checkImageName(o.image);
  for (const auto& range : plan.ranges) {
    checkImageName(range.image);
    if (range.image == o.image) throw UsageError("an image cannot include ranges of itself");
  }
  // One "end" length or missing destination leaves the layout open, because it depends on source
  // sizes only the store knows. The check is then left to openIncludeSources(), which runs it for
  // every plan.
  bool allPlaced = true;
  for (const auto& range : plan.ranges)
    allPlaced = allPlaced && range.hasDestination && !range.toEnd;
  if (allPlaced) checkIncludeLayout(plan.ranges);
  return plan;
}

using IncludeSources = std::map<std::string, std::unique_ptr<Image>>;

// Opens every source image once and fits the ranges to them: 'end' lengths
// and missing destinations get their values, and each range must lie
// within its source.
IncludeSources openIncludeSources(Lsu& lsu, std::vector<IncludeRange>& ranges) {
  // Changes the ranges in place. With a source A of 1000 bytes, A:200:end gets length 800 and, as
  // the first range, destination 0; a following B:0:100 is placed at 800 and moves the position to
  // 900.
  IncludeSources sources;
  std::map<std::string, uint64_t> sizes;
  uint64_t position = 0;
  for (auto& range : ranges) {
    // A source named by several ranges is looked up and opened once; its size is kept beside it
    // for the later ranges.
    if (!sources.count(range.image)) {
      ImageInfo info = lsu.imageInfo(range.image);
      sizes[range.image] = info.size;
      sources[range.image] = lsu.openImage(info.def, STS_OPEN_READ);
    }
    uint64_t size = sizes[range.image];
    // An offset equal to the size is refused only with "end", where the length would come out as
    // 0. Ruling out larger offsets here also keeps the unsigned subtractions below from wrapping.
    if (range.offset > size || (range.toEnd && range.offset == size))
      throw Failure("include from image " + quoted(range.image), 0,
                    "offset " + std::to_string(range.offset) + " lies beyond its end (" +
                        std::to_string(size) + " bytes)");
    if (range.toEnd) range.length = size - range.offset;
    // Compares with the space left instead of adding offset and length, a sum that could overflow:
    // size 1000 and offset 900 leave 100, so a length of 101 fails.
    if (range.length > size - range.offset)
      throw Failure("include from image " + quoted(range.image), 0,
                    "the range " + std::to_string(range.offset) + "+" +
                        std::to_string(range.length) + " reaches beyond its end (" +
                        std::to_string(size) + " bytes)");
    if (!range.hasDestination) range.destination = position;
    // An explicit destination moves the position too, so a later range without one follows it.
    position = range.destination + range.length;
  }
  checkIncludeLayout(ranges);
  return sources;
}

// Includes every range into the new image and closes it as complete;
// returns the bytes included and adds each range to `parts`. A failure
// discards the new image unless --keep-partial was given.
uint64_t includeRanges(Context& c, Lsu& lsu, std::unique_ptr<Image> image,
                       const std::vector<IncludeRange>& ranges, IncludeSources& sources,
                       bool keepPartial, Json& parts) {
  uint64_t total = 0;
  try {
    for (const auto& range : ranges) {
      // Every range's source was put in the map by openIncludeSources(), so the look-up finds an
      // open image and never inserts an empty pointer.
      uint64_t included =
          image->include(range.destination, *sources[range.image], range.offset, range.length);
      // A short include is treated as a failure, since it would leave a hole in the new image.
      if (included != range.length)
        throw Failure("include from image " + quoted(range.image), 0,
                      "the plug-in included " + std::to_string(included) + " of " +
                          std::to_string(range.length) + " bytes at offset " +
                          std::to_string(range.offset));
      total += included;
      c.out().line("included " + std::to_string(range.length) + " bytes of " +
                   quoted(range.image) + " from offset " + std::to_string(range.offset) +
                   " at offset " + std::to_string(range.destination));
      parts.push(Json::object()
                     .set("source", range.image)
                     .set("offset", range.offset)
                     .set("length", range.length)
                     .set("destination", range.destination));
    }
    // Inside the try on purpose: an image that cannot be closed as complete is discarded like one
    // whose include failed.
    image->close(true);
  } catch (...) {
    discardPartial(c, lsu, std::move(image), keepPartial);
    throw;
  }
  return total;
}

}  // namespace

int imageCheck(Context& c, const CheckOptions& o) {
  checkImageName(o.image);
  auto lsu = c.server().openLsu(o.lsu);
  // The look-up first, so that a name that is no image reads as it does for
  // every other image command.
  lsu->imageInfo(o.image);
  c.note("checking image " + quoted(o.image) + ": every object is read whole");
  ImageCheckReport report = lsu->checkImage(o.image);
  Json problems = Json::array();
  for (const auto& line : report.lines) {
    c.out().line(line);
    problems.push(line);
  }
  c.out().line("checked " + std::to_string(report.objects) + " objects, " +
               std::to_string(report.bytes) + " bytes: " + std::to_string(report.problemCount) +
               (report.problemCount == 1 ? " problem" : " problems"));
  c.out().result(Json::object()
                     .set("image", o.image)
                     .set("storage_unit", o.lsu)
                     .set("objects", report.objects)
                     .set("bytes", report.bytes)
                     .set("problem_count", report.problemCount)
                     .set("problems", problems)
                     .set("sound", report.problemCount == 0));
  if (report.problemCount == 0) return EXIT_OK;
  c.warn("image " + quoted(o.image) + " in storage unit " + quoted(o.lsu) + " is not sound: " +
         std::to_string(report.problemCount) +
         (report.problemCount == 1 ? " problem" : " problems"));
  return EXIT_MISMATCH;
}

// Arguments are checked first, then the plug-in's interface version, and only then is the session
// opened, so a wrong call fails before the store is involved.
int imageInclude(Context& c, const IncludeOptions& o) {
  IncludePlan plan = parseIncludePlan(o);

  Plugin& plugin = c.plugin();
  if (!plugin.isV11())
    throw UsageError("image include needs interface version 11 (--interface 11)");
  auto lsu = c.server().openLsu(o.lsu);

  // Every source stays open until the new image is closed.
  IncludeSources sources = openIncludeSources(*lsu, plan.ranges);
  Json parts = Json::array();
  uint64_t total = includeRanges(c, *lsu, lsu->createImage(plan.def), plan.ranges, sources,
                                 o.keepPartial, parts);
  // Safe to release now, as includeRanges() has closed the new image. If it throws instead, the
  // sources are closed during unwinding, after the new image was discarded and before the storage
  // unit they came from goes.
  sources.clear();
  // Asked afresh so that the size reported is the one the store holds, next to the total counted
  // while including.
  ImageInfo info = lsu->imageInfo(o.image);
  c.out().line("created image " + quoted(o.image) + " in storage unit " + quoted(o.lsu) + ": " +
               std::to_string(info.size) + " bytes, " + std::to_string(total) +
               " of them included");
  c.out().result(Json::object()
                     .set("image", o.image)
                     .set("storage_unit", o.lsu)
                     .set("size", info.size)
                     .set("included", total)
                     .set("ranges", parts));
  return EXIT_OK;
}

}  // namespace nimbctl

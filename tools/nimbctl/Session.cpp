/*
 * Wraps the plug-in's C entry points in three objects: a Server logs in, hands out Lsu objects for
 * storage units, and these hand out Image objects for reading and writing. A method looks up its
 * entry by slot and name, fills a zeroed record, makes the call and turns a nonzero code into a
 * Failure that names the step. Where the interface versions differ, isV11 picks the record type
 * and entry. Lsu and Image reach the plug-in through the object they came from, and their handles
 * derive from its handle, so they should be released in the order Image, Lsu, Server.
 */
#include "Session.h"

#include <cstring>

#include "Failure.h"
#include "System.h"
#include "host/nimbulon_control.h"

namespace nimbctl {
namespace {

// nimbctl's host session: the plug-in passes it to its log calls only.
const sts_session_def_v7_t* hostSession() {
  // Static, so the address stays valid for the whole process, should the plug-in hold on to it
  // after the open call. All its fields are zero.
  static const sts_session_def_v7_t session{};
  return &session;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

void putText(char* field, size_t width, const std::string& text, const char* what) {
  // Too long is an error, never a cut: a shortened name could be that of another image. One byte
  // is kept for the closing NUL, so a field of 64 takes 63 characters.
  if (text.size() >= width)
    throw UsageError(std::string(what) + " is longer than " + std::to_string(width - 1) +
                     " characters");
  // The plug-in and getText both stop at the first NUL, so the rest of such a text would vanish
  // unnoticed.
  if (text.find('\0') != std::string::npos)
    throw UsageError(std::string(what) + " contains a NUL character");
  // Clears the whole field, which also supplies the NUL behind the text.
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), text.size());
}

// The reverse of putText, but it does not count on a NUL: a field filled to its last byte is read
// up to width and no further.
std::string getText(const char* field, size_t width) {
  size_t n = 0;
  while (n < width && field[n] != '\0') ++n;
  return std::string(field, n);
}

// One template for the version 7 and version 10 records, which name these fields alike. As the
// calls that take an image definition fill it here, an empty name or one with "/" is refused
// before the plug-in sees it.
template <typename Def>
void fillDef(Def& out, const ImageDef& def) {
  checkImageName(def.name);
  putText(out.basename, sizeof(out.basename), def.name, "the image name");
  putText(out.date, sizeof(out.date), def.date, "the date");
  putText(out.fulldate, sizeof(out.fulldate), def.fullDate, "the full date");
  putText(out.policy, sizeof(out.policy), def.policy, "the policy");
  putText(out.format, sizeof(out.format), def.format, "the format");
  out.saveas = def.saveAs;
  out.flags = def.flags;
}

// Copies the record into strings of its own, so the result stays valid after the record is freed.
template <typename Def>
ImageDef readDef(const Def& in) {
  ImageDef def;
  def.name = getText(in.basename, sizeof(in.basename));
  def.date = getText(in.date, sizeof(in.date));
  def.fullDate = getText(in.fulldate, sizeof(in.fulldate));
  def.policy = getText(in.policy, sizeof(in.policy));
  def.format = getText(in.format, sizeof(in.format));
  def.saveAs = in.saveas;
  def.flags = in.flags;
  return def;
}

template <typename Info>
ImageInfo readInfo(const Info& in) {
  ImageInfo info;
  info.def = readDef(in.def);
  info.server = getText(in.serverName, sizeof(in.serverName));
  info.lsu = getText(in.lsuName, sizeof(in.lsuName));
  info.size = in.size;
  info.status = in.status;
  return info;
}

// The host's records are large; they live on the heap, zeroed.
template <typename T>
std::unique_ptr<T> zeroed() {
  // "new T" alone leaves a plain C struct uninitialised; the memset makes unset fields read as 0
  // or "". It suits only such structs, not types with constructors of their own.
  std::unique_ptr<T> record(new T);
  std::memset(record.get(), 0, sizeof(T));
  return record;
}

const char* kNotFoundLsuHint = "nimbctl lsu list shows the storage units of the server";

// Data and metadata transfers report failures the same way: the step, the
// host code and where in the image it happened.
void checkTransfer(sts_err_t rv, const std::string& step, uint64_t offset) {
  if (rv != 0) throw Failure(step, rv, "at offset " + std::to_string(offset));
}

// A write counts only when it took all the bytes. If the plug-in returns 0 but took 1024 of 4096
// bytes, this throws with code 0 and both numbers, so a caller need not check for a short write.
void checkWritten(sts_err_t rv, const std::string& step, uint64_t written, uint64_t length,
                  uint64_t offset) {
  checkTransfer(rv, step, offset);
  if (written != length)
    throw Failure(step, 0,
                  "the plug-in took " + std::to_string(written) + " of " +
                      std::to_string(length) + " bytes at offset " + std::to_string(offset));
}

}  // namespace

void checkImageName(const std::string& name) {
  if (name.empty()) throw UsageError("an image name cannot be empty");
  if (name.find('/') != std::string::npos)
    throw UsageError("image name " + quoted(name) + " contains \"/\", which separates the parts "
                     "of an image's object names in the store");
}

const char* imageStatusText(uint32_t status) {
  switch (status) {
    case IMAGE_COMPLETE: return "complete";
    case IMAGE_INCOMPLETE: return "incomplete";
    case IMAGE_IN_CREATION: return "being written";
    default: return "unknown";
  }
}

// ---------------------------------------------------------------- Server

Server::Server(const Plugin& plugin, const std::string& name, const std::string& user,
               std::string key)
    : plugin_(plugin), name_(name) {
  // The order is claim, credential record, login. The claim comes first so that a name the plug-in
  // does not take fails before the key is copied anywhere.
  auto claim = plugin.entry<stspi_claim_fn>(STS_SLOT_CLAIM, "stspi_claim");
  sts_err_t rv = claim(name.c_str());
  if (rv != 0) {
    // The key came by value, so this copy is the constructor's to erase before it throws.
    sys::wipe(key);
    throw Failure("claim server", rv, quoted(name))
        .withHint("server names look like nimbulon:<host>/auth/v1.0");
  }
  // The 2 are the NULs after the user name and after the key. A user of 6 characters and a key of
  // 32 need 40 bytes.
  if (user.size() + key.size() + 2 > sizeof(sts_cred_v7_t::text)) {
    sys::wipe(key);
    throw UsageError("the user name and key are too long for the host's credential record");
  }
  auto credentials = zeroed<sts_cred_v7_t>();
  // The record holds user, NUL, key, NUL in one field, with the NULs left over from zeroing. For a
  // user of 6 characters the key starts at offset 7.
  std::memcpy(credentials->text, user.data(), user.size());
  std::memcpy(credentials->text + user.size() + 1, key.data(), key.size());
  sys::wipe(key);

  auto open = plugin.entry<stspi_open_server_fn>(STS_SLOT_OPEN_SERVER, "stspi_open_server");
  rv = open(hostSession(), name.c_str(), credentials.get(), nullptr, &handle_);
  // Done before the result is looked at, so the record is erased after a refused login as well as
  // after a good one.
  sys::wipe(credentials.get(), sizeof(sts_cred_v7_t));
  // The handle has to be closed here: when a constructor throws, the destructor does not run.
  if (rv != 0) {
    // A failed login still hands back a handle; it is ours to close.
    if (handle_ != nullptr && plugin.has(STS_SLOT_CLOSE_SERVER))
      plugin.entry<stspi_close_server_fn>(STS_SLOT_CLOSE_SERVER, "stspi_close_server")(handle_);
    handle_ = nullptr;
    Failure failure("open server", rv);
    if (rv == STS_EAUTH)
      // nimbctl has reached the endpoint over TLS before the login, so a
      // refused login is most likely the credentials; the cause line from
      // the plug-in's log tells otherwise.
      failure.withHint("check the user name (--user, NIMBULON_USER) and the key "
                       "(NIMBULON_KEY, --key-file) of the account at " + quoted(name));
    else if (rv == STS_ENET || rv == STS_ESYS || rv == STS_EABORT || rv == STS_EDNS)
      failure.withHint("check that the text after the last colon of " + quoted(name) +
                       " names a reachable authentication endpoint and that cacert.pem "
                       "beside the plug-in signs its certificate");
    else if (rv == STS_EINVAL)
      failure.withHint("the server name needs a server part after its last colon");
    throw failure;
  }
  // A return of 0 without a handle is treated as an error of the plug-in, so the methods below can
  // rely on handle_ being set.
  if (handle_ == nullptr) throw Failure("open server", STS_ESOFTWARE, "no handle returned");
}

// Asks has first instead of letting the look-up throw, since an exception must not leave a
// destructor. The result of the close is ignored, as nobody is left to act on it.
Server::~Server() {
  if (handle_ != nullptr && plugin_.has(STS_SLOT_CLOSE_SERVER))
    plugin_.entry<stspi_close_server_fn>(STS_SLOT_CLOSE_SERVER, "stspi_close_server")(handle_);
}

ServerInfo Server::info() const {
  auto record = zeroed<sts_server_info_t>();
  auto get =
      plugin_.entry<stspi_get_server_prop_fn>(STS_SLOT_GET_SERVER_PROP, "stspi_get_server_prop");
  sts_err_t rv = get(handle_, record.get());
  if (rv != 0) throw Failure("get server properties", rv);
  ServerInfo info;
  info.name = getText(record->serverName, sizeof(record->serverName));
  info.kind = record->hostConstant22;
  info.flags1 = record->hostFlags1;
  info.flags2 = record->hostFlags2;
  return info;
}

std::vector<std::string> Server::lsuNames() const {
  // Version 11 has another name for the entry, but the slot and the function type are the same, so
  // one path serves both.
  const char* openName = plugin_.isV11() ? "stspi_open_lsu_list_v11" : "stspi_open_lsu_list";
  auto open = plugin_.entry<stspi_open_lsu_list_fn>(STS_SLOT_OPEN_LSU_LIST, openName);
  auto next = plugin_.entry<stspi_list_lsu_fn>(STS_SLOT_LIST_LSU, "stspi_list_lsu");
  auto close = plugin_.entry<stspi_close_lsu_list_fn>(STS_SLOT_CLOSE_LSU_LIST,
                                                      "stspi_close_lsu_list");
  sts_lsu_list_handle_t list = nullptr;
  sts_err_t rv = open(handle_, nullptr, &list);
  if (rv != 0) throw Failure("list storage units", rv);
  std::vector<std::string> names;
  char name[1024];
  while (true) {
    // Cleared each round, so that nothing of a longer name before it can remain behind a shorter
    // one.
    std::memset(name, 0, sizeof(name));
    rv = next(list, name);
    // The regular end of the list, not an error; the list is then closed below the loop.
    if (rv == STS_ENOENT) break;
    if (rv != 0) {
      // The list handle has no owner that would close it, so it must be closed before the throw.
      close(list);
      throw Failure("list storage units", rv);
    }
    names.push_back(getText(name, sizeof(name)));
  }
  close(list);
  return names;
}

LsuInfo Server::lsuInfo(const std::string& lsu) const {
  auto ref = zeroed<sts_lsu_ref_t>();
  // The look-up goes by server handle and name and needs no handle of the storage unit; openLsu
  // relies on this to test a name first.
  ref->server = handle_;
  putText(ref->name, sizeof(ref->name), lsu, "the storage-unit name");
  LsuInfo info;
  sts_err_t rv;
  // The two versions fill records of different types with the same fields. The code is checked
  // once, after both branches; on failure info is dropped by the throw, so what was copied from
  // the record does no harm.
  if (plugin_.isV11()) {
    auto record = zeroed<sts_lsu_info_v11_t>();
    rv = plugin_.entry<stspi_get_lsu_prop_byname_v11_fn>(
        STS_SLOT_GET_LSU_PROP_BYNAME, "stspi_get_lsu_prop_byname_v11")(ref.get(), record.get());
    info.server = getText(record->serverName, sizeof(record->serverName));
    info.name = getText(record->lsuName, sizeof(record->lsuName));
    info.capacity = record->capacity;
    info.used = record->used;
  } else {
    auto record = zeroed<sts_lsu_info_v9_t>();
    rv = plugin_.entry<stspi_get_lsu_prop_byname_fn>(
        STS_SLOT_GET_LSU_PROP_BYNAME, "stspi_get_lsu_prop_byname")(ref.get(), record.get());
    info.server = getText(record->serverName, sizeof(record->serverName));
    info.name = getText(record->lsuName, sizeof(record->lsuName));
    info.capacity = record->capacity;
    info.used = record->used;
  }
  if (rv != 0) {
    Failure failure("look up storage unit " + quoted(lsu), rv);
    if (rv == STS_ENOENT)
      failure.withHint("storage unit " + quoted(lsu) + " does not exist; " + kNotFoundLsuHint);
    throw failure;
  }
  return info;
}

// Usage is an extra that a plug-in may lack. Without an ioctl slot, or with STS_ENOTSUP, the
// caller gets a default LsuUsage and no error; any other code throws.
LsuUsage Server::lsuUsage(const std::string& lsu) const {
  LsuUsage usage;
  if (!plugin_.has(STS_SLOT_IOCTL)) return usage;
  auto request = zeroed<nimbulon_lsu_usage_t>();
  putText(request->lsuName, sizeof(request->lsuName), lsu, "the storage-unit name");
  sts_err_t rv = plugin_.entry<stspi_ioctl_fn>(STS_SLOT_IOCTL, "stspi_ioctl")(
      handle_, NIMBULON_IOCTL_LSU_USAGE, request.get());
  if (rv == STS_ENOTSUP) return usage;
  if (rv != 0) throw Failure("get the usage of storage unit " + quoted(lsu), rv);
  usage.counted = request->counted != 0;
  usage.bytes = request->bytesUsed;
  usage.objects = request->objectCount;
  return usage;
}

// On success the handle passes to the returned Lsu, whose destructor closes it. The entries for
// storage units come from lsuEntry with slot numbers of their own, not from the table that entry
// uses.
std::unique_ptr<Lsu> Server::createLsu(const std::string& lsu) const {
  sts_lsu_handle_t handle = nullptr;
  sts_err_t rv;
  if (plugin_.isV11()) {
    auto def = zeroed<sts_lsu_def_v11_t>();
    putText(def->name, sizeof(def->name), lsu, "the storage-unit name");
    rv = plugin_.lsuEntry<stspi_create_lsu_v11_fn>(STS_LSU_SLOT_CREATE_LSU,
                                                   "stspi_create_lsu_v11")(handle_, def.get(),
                                                                           &handle);
  } else {
    auto def = zeroed<sts_lsu_def_v9_t>();
    putText(def->name, sizeof(def->name), lsu, "the storage-unit name");
    rv = plugin_.lsuEntry<stspi_create_lsu_v9_fn>(STS_LSU_SLOT_CREATE_LSU,
                                                  "stspi_create_lsu_v9")(handle_, def.get(),
                                                                         &handle);
  }
  if (rv != 0) throw Failure("create storage unit " + quoted(lsu), rv);
  if (handle == nullptr)
    throw Failure("create storage unit " + quoted(lsu), STS_ESOFTWARE, "no handle returned");
  return std::unique_ptr<Lsu>(new Lsu(*this, lsu, handle));
}

// lsuInfo is called only for its exception: with a missing unit its Failure, hint included, ends
// the call before createLsu could run.
std::unique_ptr<Lsu> Server::openLsu(const std::string& lsu) const {
  // The interface hands out storage-unit handles only through creation, which
  // would quietly make a missing unit; the look-up first keeps a mistyped
  // name an error.
  lsuInfo(lsu);
  return createLsu(lsu);
}

// Version 11 copies the text into a buffer of the caller's size, older versions into a fixed
// record through ioctl. Both results are read up to the first NUL.
std::string Server::configText() const {
  if (plugin_.isV11()) {
    auto get = plugin_.entry<stspi_get_server_config_v11_fn>(STS_SLOT_GET_SERVER_CONFIG,
                                                             "stspi_get_server_config_v11");
    std::vector<char> buffer(64 * 1024);
    for (int attempt = 0; attempt < 2; ++attempt) {
      uint32_t length = 0;
      std::fill(buffer.begin(), buffer.end(), '\0');
      sts_err_t rv = get(handle_, buffer.data(), static_cast<uint32_t>(buffer.size()), &length);
      // Grows the buffer once, and only when the plug-in names a length that really did not fit. A
      // reported 70000 against the first 65536 bytes leads to a second try with 70001, one more
      // for the NUL. If that is still too small, the code is thrown.
      if (rv == STS_ENOSPC && attempt == 0 && length >= buffer.size()) {
        buffer.resize(static_cast<size_t>(length) + 1);
        continue;
      }
      if (rv != 0) throw Failure("get configuration", rv);
      return getText(buffer.data(), buffer.size());
    }
    throw Failure("get configuration", STS_ENOSPC);
  }
  auto ioctl = plugin_.entry<stspi_ioctl_fn>(STS_SLOT_IOCTL, "stspi_ioctl");
  auto request = zeroed<sts_config_request_t>();
  sts_err_t rv = ioctl(handle_, STS_IOCTL_GET_CONFIG, request.get());
  if (rv != 0) throw Failure("get configuration", rv);
  return getText(request->text, sizeof(request->text));
}

void Server::applyConfig(const std::string& text) const {
  // The entries take a plain char pointer to a NUL-terminated text, so they get a writable copy
  // and the caller's string stays untouched.
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  if (plugin_.isV11()) {
    auto set = plugin_.entry<stspi_set_server_config_v11_fn>(STS_SLOT_SET_SERVER_CONFIG,
                                                             "stspi_set_server_config_v11");
    char reason[2048];
    std::memset(reason, 0, sizeof(reason));
    sts_err_t rv = set(handle_, copy.data(), reason, sizeof(reason));
    if (rv != 0) {
      std::string why = getText(reason, sizeof(reason));
      // The reason may come padded with blanks in front; if it is blank altogether, the Failure
      // carries the code alone.
      size_t start = why.find_first_not_of(' ');
      throw Failure("set configuration", rv, start == std::string::npos ? "" : why.substr(start));
    }
    return;
  }
  auto ioctl = plugin_.entry<stspi_ioctl_fn>(STS_SLOT_IOCTL, "stspi_ioctl");
  sts_err_t rv = ioctl(handle_, STS_IOCTL_SET_CONFIG, copy.data());
  if (rv != 0)
    throw Failure("set configuration", rv,
                  "the version-9 interface does not return the plug-in's reason");
}

// ---------------------------------------------------------------- Lsu

Lsu::Lsu(const Server& server, std::string name, sts_lsu_handle_t handle)
    : server_(server), name_(std::move(name)), handle_(handle) {}

// The look-up throws Failure when the plug-in has no close entry, and that must not leave the
// destructor. The code that the close returns is ignored.
Lsu::~Lsu() {
  const Plugin& plugin = server_.plugin();
  try {
    plugin.lsuEntry<stspi_close_lsu_fn>(STS_LSU_SLOT_CLOSE_LSU, "stspi_close_lsu")(handle_);
  } catch (const Failure&) {
    // Without a close entry point the handle is left to the plug-in.
  }
}

// Returns the names in the order of the plug-in's list. A repeat is dropped only when it directly
// follows its twin: a, b, b, c gives a, b, c, while a, b, a stays as it is.
std::vector<std::string> Lsu::imageNames() const {
  const Plugin& plugin = server_.plugin();
  auto open = plugin.entry<stspi_open_image_list_fn>(STS_SLOT_OPEN_IMAGE_LIST,
                                                     "stspi_open_image_list");
  auto close = plugin.entry<stspi_close_image_list_fn>(STS_SLOT_CLOSE_IMAGE_LIST,
                                                       "stspi_close_image_list");
  sts_image_list_handle_t list = nullptr;
  // From here on the list is open, and both the error path and the end of the loop close it.
  sts_err_t rv = open(handle_, 0, &list);
  if (rv != 0) throw Failure("list images of " + quoted(name_), rv);
  std::vector<std::string> names;
  while (true) {
    std::string name;
    if (plugin.isV11()) {
      auto def = zeroed<sts_image_def_v10_t>();
      rv = plugin.entry<stspi_list_image_v10_fn>(STS_SLOT_LIST_IMAGE, "stspi_list_image_v10")(
          list, def.get());
      name = getText(def->basename, sizeof(def->basename));
    } else {
      auto def = zeroed<sts_image_def_v7_t>();
      rv = plugin.entry<stspi_list_image_v7_fn>(STS_SLOT_LIST_IMAGE, "stspi_list_image_v7")(
          list, def.get());
      name = getText(def->basename, sizeof(def->basename));
    }
    // Tested after the name was taken from the record, which is harmless: at the end of the list
    // that name is not used.
    if (rv == STS_ENOENT) break;
    if (rv != 0) {
      close(list);
      throw Failure("list images of " + quoted(name_), rv);
    }
    // A store listing that spans pages may name an image twice.
    if (names.empty() || names.back() != name) names.push_back(name);
  }
  close(list);
  return names;
}

ImageInfo Lsu::imageInfo(const std::string& image) const {
  const Plugin& plugin = server_.plugin();
  // The name alone identifies the image here; the other fields keep the defaults of ImageDef.
  ImageDef def;
  def.name = image;
  sts_err_t rv;
  ImageInfo info;
  if (plugin.isV11()) {
    auto in = zeroed<sts_image_def_v10_t>();
    fillDef(*in, def);
    auto record = zeroed<sts_image_info_v10_t>();
    rv = plugin.entry<stspi_get_image_prop_byname_v10_fn>(STS_SLOT_GET_IMAGE_PROP_BYNAME,
                                                          "stspi_get_image_prop_byname_v10")(
        handle_, in.get(), record.get());
    // The record is read only after success, since a failed call need not have filled it.
    if (rv == 0) info = readInfo(*record);
  } else {
    auto in = zeroed<sts_image_def_v7_t>();
    fillDef(*in, def);
    auto record = zeroed<sts_image_info_v7_t>();
    rv = plugin.entry<stspi_get_image_prop_byname_v7_fn>(STS_SLOT_GET_IMAGE_PROP_BYNAME,
                                                         "stspi_get_image_prop_byname_v7")(
        handle_, in.get(), record.get());
    if (rv == 0) info = readInfo(*record);
  }
  if (rv != 0) {
    Failure failure("look up image " + quoted(image), rv);
    if (rv == STS_ENOENT)
      failure.withHint("image " + quoted(image) + " does not exist in storage unit " +
                       quoted(name_) + "; nimbctl image list shows its images");
    throw failure;
  }
  return info;
}

// The returned Image owns the handle. Whoever writes it must end with close(true); if it is
// destroyed without that, its destructor closes the image as not complete.
std::unique_ptr<Image> Lsu::createImage(const ImageDef& def) const {
  const Plugin& plugin = server_.plugin();
  sts_image_handle_t image = nullptr;
  sts_err_t rv;
  if (plugin.isV11()) {
    auto in = zeroed<sts_image_def_v10_t>();
    fillDef(*in, def);
    rv = plugin.entry<stspi_create_image_v10_fn>(STS_SLOT_CREATE_IMAGE,
                                                 "stspi_create_image_v10")(handle_, in.get(), 0,
                                                                           &image);
  } else {
    auto in = zeroed<sts_image_def_v7_t>();
    fillDef(*in, def);
    // Below version 11 the entry is of version 9 while the definition is still the version 7
    // record, so the two numbers differ on purpose. deleteImage does the same.
    rv = plugin.entry<stspi_create_image_v9_fn>(STS_SLOT_CREATE_IMAGE, "stspi_create_image_v9")(
        handle_, in.get(), 0, &image);
  }
  if (rv != 0) {
    Failure failure("create image " + quoted(def.name), rv);
    // These two codes have a cause the user can act on; others go out with the plug-in's code
    // alone.
    if (rv == STS_EEXIST)
      failure.withHint("storage unit " + quoted(name_) + " already holds an image named " +
                       quoted(def.name));
    else if (rv == STS_EAUTH)
      failure.withHint("images can only be created in storage units made by the plug-in "
                       "(nimbctl lsu create)");
    throw failure;
  }
  if (image == nullptr)
    throw Failure("create image " + quoted(def.name), STS_ESOFTWARE, "no handle returned");
  return std::unique_ptr<Image>(new Image(*this, def, image));
}

// The mode goes to the plug-in unchanged, so its values are the interface's. The Image keeps a
// copy of def and takes its name from there in later messages.
std::unique_ptr<Image> Lsu::openImage(const ImageDef& def, uint32_t mode) const {
  const Plugin& plugin = server_.plugin();
  sts_image_handle_t image = nullptr;
  sts_err_t rv;
  if (plugin.isV11()) {
    auto in = zeroed<sts_image_def_v10_t>();
    fillDef(*in, def);
    rv = plugin.entry<stspi_open_image_v10_fn>(STS_SLOT_OPEN_IMAGE, "stspi_open_image_v10")(
        handle_, in.get(), mode, &image);
  } else {
    auto in = zeroed<sts_image_def_v7_t>();
    fillDef(*in, def);
    rv = plugin.entry<stspi_open_image_v7_fn>(STS_SLOT_OPEN_IMAGE, "stspi_open_image_v7")(
        handle_, in.get(), mode, &image);
  }
  if (rv != 0) throw Failure("open image " + quoted(def.name), rv);
  if (image == nullptr)
    throw Failure("open image " + quoted(def.name), STS_ESOFTWARE, "no handle returned");
  return std::unique_ptr<Image>(new Image(*this, def, image));
}

// Works by name and needs no open Image. The definition is built as in imageInfo, with nothing but
// the name set.
void Lsu::deleteImage(const std::string& image) const {
  const Plugin& plugin = server_.plugin();
  ImageDef def;
  def.name = image;
  sts_err_t rv;
  if (plugin.isV11()) {
    auto in = zeroed<sts_image_def_v10_t>();
    fillDef(*in, def);
    rv = plugin.entry<stspi_delete_image_v10_fn>(STS_SLOT_DELETE_IMAGE,
                                                 "stspi_delete_image_v10")(handle_, in.get(), 0);
  } else {
    auto in = zeroed<sts_image_def_v7_t>();
    fillDef(*in, def);
    rv = plugin.entry<stspi_delete_image_v9_fn>(STS_SLOT_DELETE_IMAGE, "stspi_delete_image_v9")(
        handle_, in.get(), 0);
  }
  if (rv != 0) throw Failure("delete image " + quoted(image), rv);
}

ImageCheckReport Lsu::checkImage(const std::string& image) const {
  // Needed here because this request is filled by putText directly and does not pass through
  // fillDef, which makes the check for the other calls.
  checkImageName(image);
  auto request = zeroed<nimbulon_image_check_t>();
  putText(request->lsuName, sizeof(request->lsuName), name_, "the storage-unit name");
  putText(request->imageName, sizeof(request->imageName), image, "the image name");
  const Plugin& plugin = server_.plugin();
  // The check goes through the server's ioctl and not through the unit's handle, which is why the
  // request carries the unit's name as well as the image's.
  sts_err_t rv = plugin.entry<stspi_ioctl_fn>(STS_SLOT_IOCTL, "stspi_ioctl")(
      server_.handle(), NIMBULON_IOCTL_CHECK_IMAGE, request.get());
  if (rv != 0) {
    Failure failure("check image " + quoted(image), rv);
    if (rv == STS_ENOENT)
      failure.withHint("image " + quoted(image) + " does not exist in storage unit " +
                       quoted(name_) + "; nimbctl image list shows its images");
    else if (rv == STS_ENOTSUP)
      failure.withHint("this plug-in has no image check; it is older than nimbctl");
    throw failure;
  }
  ImageCheckReport report;
  report.objects = request->objectsChecked;
  report.bytes = request->bytesChecked;
  // Taken from a field of its own, not counted from the report lines, so the two need not agree.
  report.problemCount = request->problemCount;
  const std::string text = getText(request->report, sizeof(request->report));
  size_t start = 0;
  // Splits the report at newlines and leaves out empty lines. "a\n\nb" gives "a", then an empty
  // piece from 2 to 2 that is skipped, then "b", which ends at the end of the text for want of a
  // newline.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) report.lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return report;
}

// Deletes the unit in the store but keeps the object's handle, which ~Lsu still closes.
void Lsu::remove() const {
  const Plugin& plugin = server_.plugin();
  sts_err_t rv =
      plugin.lsuEntry<stspi_delete_lsu_fn>(STS_LSU_SLOT_DELETE_LSU, "stspi_delete_lsu")(handle_);
  if (rv != 0) {
    Failure failure("delete storage unit " + quoted(name_), rv);
    if (rv == STS_EINVAL)
      failure.withHint("a storage unit must be empty before it is deleted; nimbctl image list "
                       "shows what it holds");
    throw failure;
  }
}

// ---------------------------------------------------------------- Image

Image::Image(const Lsu& lsu, ImageDef def, sts_image_handle_t handle)
    : lsu_(lsu), def_(std::move(def)), handle_(handle) {}

// Runs into the close only when nobody called close before, typically while an exception unwinds.
// The image is then closed as not complete, so a broken transfer does not pass for a finished one.
Image::~Image() {
  if (handle_ == nullptr) return;
  try {
    close(false);
  } catch (const std::exception&) {
    // Already on an error path; the first failure is the one reported.
  }
}

// Either all of length is written or this throws; a short write counts as a failure in
// checkWritten.
void Image::write(const void* data, uint64_t length, uint64_t offset) {
  auto fn = lsu_.server().plugin().entry<stspi_write_image_fn>(STS_SLOT_WRITE_IMAGE,
                                                               "stspi_write_image");
  uint64_t written = 0;
  sts_err_t rv = fn(handle_, 0, data, length, offset, &written);
  checkWritten(rv, "write image " + quoted(def_.name), written, length, offset);
}

// Unlike write, this may deliver less than length without an error, so the caller must go by the
// returned count and not by the size of the buffer.
uint64_t Image::read(void* buffer, uint64_t length, uint64_t offset) {
  auto fn = lsu_.server().plugin().entry<stspi_read_image_fn>(STS_SLOT_READ_IMAGE,
                                                              "stspi_read_image");
  uint64_t got = 0;
  sts_err_t rv = fn(handle_, buffer, length, offset, &got);
  checkTransfer(rv, "read image " + quoted(def_.name), offset);
  return got;
}

// Has the plug-in take a range of source into this image, without the data passing through a
// buffer here. Both images must be open, as both handles are handed over. The returned count is
// not compared with length, so that is up to the caller.
uint64_t Image::include(uint64_t offset, const Image& source, uint64_t sourceOffset,
                        uint64_t length) {
  const Plugin& plugin = lsu_.server().plugin();
  // Asked before the look-up, so that an older plug-in gives a clear reason instead of a missing
  // entry.
  if (!plugin.isV11())
    throw Failure("include into image " + quoted(def_.name), STS_ENOTSUP,
                  "inclusion needs interface version 11");
  auto fn = plugin.entry<stspi_include_in_image_fn>(STS_SLOT_INCLUDE_IN_IMAGE,
                                                    "stspi_include_in_image");
  uint64_t included = 0;
  sts_err_t rv = fn(handle_, offset, source.handle_, sourceOffset, length, &included);
  if (rv != 0)
    throw Failure("include from image " + quoted(source.name()) + " into " + quoted(def_.name),
                  rv);
  return included;
}

// As strict as write: anything less than the full length throws. The step in the message says
// metadata, which tells the two apart.
void Image::writeMeta(const void* data, uint64_t length, uint64_t offset) {
  auto fn = lsu_.server().plugin().entry<stspi_write_image_meta_fn>(STS_SLOT_WRITE_IMAGE_META,
                                                                    "stspi_write_image_meta");
  uint64_t written = 0;
  sts_err_t rv = fn(handle_, data, length, offset, &written);
  checkWritten(rv, "write metadata of image " + quoted(def_.name), written, length, offset);
}

// Like read, it may return less than was asked for.
uint64_t Image::readMeta(void* buffer, uint64_t length, uint64_t offset) {
  auto fn = lsu_.server().plugin().entry<stspi_read_image_meta_fn>(STS_SLOT_READ_IMAGE_META,
                                                                   "stspi_read_image_meta");
  uint64_t got = 0;
  sts_err_t rv = fn(handle_, buffer, length, offset, &got);
  checkTransfer(rv, "read metadata of image " + quoted(def_.name), offset);
  return got;
}

// Asks through the open handle, where Lsu::imageInfo asks by name, so no definition has to be
// filled in.
ImageInfo Image::info() const {
  const Plugin& plugin = lsu_.server().plugin();
  sts_err_t rv;
  ImageInfo info;
  if (plugin.isV11()) {
    auto record = zeroed<sts_image_info_v10_t>();
    rv = plugin.entry<stspi_get_image_prop_v10_fn>(STS_SLOT_GET_IMAGE_PROP,
                                                   "stspi_get_image_prop_v10")(handle_,
                                                                               record.get());
    if (rv == 0) info = readInfo(*record);
  } else {
    auto record = zeroed<sts_image_info_v7_t>();
    rv = plugin.entry<stspi_get_image_prop_v7_fn>(STS_SLOT_GET_IMAGE_PROP,
                                                  "stspi_get_image_prop_v7")(handle_,
                                                                             record.get());
    if (rv == 0) info = readInfo(*record);
  }
  if (rv != 0) throw Failure("get properties of image " + quoted(def_.name), rv);
  return info;
}

void Image::close(bool complete) {
  // Makes a second close harmless: after close(true) the destructor finds no handle and leaves the
  // image as it is.
  if (handle_ == nullptr) return;
  // Looked up while handle_ is still set. If the entry is missing, this throws and the object
  // still holds its handle.
  auto fn = lsu_.server().plugin().entry<stspi_close_image_fn>(STS_SLOT_CLOSE_IMAGE,
                                                               "stspi_close_image");
  // After a failed close the handle may or may not still exist; it is never
  // used again, so at worst it leaks.
  sts_image_handle_t handle = handle_;
  // Cleared before the call, so that when the close fails and throws, ~Image does not close the
  // same handle again.
  handle_ = nullptr;
  sts_err_t rv = fn(handle, complete ? 1u : 0u, 0);
  if (rv != 0) throw Failure("close image " + quoted(def_.name), rv);
}

}  // namespace nimbctl

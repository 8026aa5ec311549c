// Bad input from the host, entry point by entry point: every pointer argument
// null in turn, versions, modes and commands out of range, name fields that
// fill their whole width without a terminator and names too long for the
// store. Each row gives the exact code; the account's containers and the
// test container's objects are compared before and after every row on the
// real store, and every record the plug-in reads or writes lies at the end
// of a page followed by a no-access page, so a read or write past the record
// faults. A last check makes sure that every entry point of the four tables
// has its rows.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/EngineFixture.h"

namespace {

// A look-up of a name too long for the store: one kind of store answers that
// nothing has that name (404), the other refuses the name itself (400).
sts_err_t overlongLookupCode() {
  // Used where a too long name is only looked up or deleted. Rows that would create something
  // under such a name expect STS_EINVAL from both kinds of store. Without a store environment the
  // answer is STS_ENOENT.
  const nimbtest::StoreEnv* env = nimbtest::StoreEnv::get();
  return env != nullptr && env->isGateway() ? STS_EINVAL : STS_ENOENT;
}

using enginetest::def10;
using enginetest::def7;
using enginetest::EngineStore;
using enginetest::Host;

// One record of type T whose last byte is followed by a no-access page.
template <typename T>
class Guarded {
 public:
  // Maps whole pages for the record plus one more, takes all access from that last page, and
  // places the record so that its last byte touches it. Reads or writes past the end then fault at
  // once instead of hitting a neighbour; an access before the record's start is not caught this
  // way.
  Guarded() {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages. With 4096-byte pages and a record of 5000 bytes this gives 2
    // pages, so 12288 bytes are mapped, the last page starts at offset 8192 and the record at 8192
    // - 5000 = 3192.
    const size_t pages = (sizeof(T) + page - 1) / page;
    size_ = (pages + 1) * page;
    base_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // After a failed mapping record_ stays null, and base_ keeps MAP_FAILED, which tells the
    // destructor that there is nothing to unmap.
    if (base_ == MAP_FAILED) return;
    ::mprotect(static_cast<char*>(base_) + pages * page, page, PROT_NONE);
    // The start is aligned for T although it is counted back from the page end: the size of a type
    // is a multiple of its alignment, and so is the page boundary.
    record_ = reinterpret_cast<T*>(static_cast<char*>(base_) + pages * page - sizeof(T));
    // Users rely on the zero fill: a record that gets no further values has empty names and null
    // handles.
    std::memset(static_cast<void*>(record_), 0, sizeof(T));
  }
  // Copies the bytes of value into the guarded place, so the argument may be a temporary. Only
  // types that can be copied byte by byte belong here.
  explicit Guarded(const T& value) : Guarded() {
    if (record_) std::memcpy(static_cast<void*>(record_), &value, sizeof(T));
  }
  // Unmaps the record's pages and the no-access page together. No destructor of T runs, so T must
  // be plain data.
  ~Guarded() {
    if (base_ != MAP_FAILED) ::munmap(base_, size_);
  }
  // A copy would unmap the same pages a second time. The deleted copy also means there is no move,
  // so lambdas must capture a Guarded by reference or take its plain pointer, and containers must
  // hold it through a pointer.
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  T* get() const { return record_; }
  T* operator->() const { return record_; }

 private:
  // MAP_FAILED, not null, stands for "nothing mapped", as it is what mmap returns on failure.
  void* base_ = MAP_FAILED;
  // The whole mapping in bytes, no-access page included, as munmap needs it.
  size_t size_ = 0;
  T* record_ = nullptr;
};

// A text of `width` bytes without a terminator.
template <size_t N>
void fillUnterminated(char (&field)[N], char c) {
  // No byte of the field is zero afterwards, so code that looks for the end of the text without a
  // bound runs on into whatever follows the field. The character must not be zero.
  std::memset(field, c, N);
}

// Clears the whole field, then copies at most N - 1 bytes, so the text is always terminated and a
// longer one is cut without notice: 10 bytes into a field of 8 keep the first 7.
template <size_t N>
void setText(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// Where a row's entry point comes from. Together with the slot it is the key for coverage, so the
// same slot number in two tables counts as two entry points. Exports has no slots, and its rows
// use -1.
enum class Table { V9, V11, LsuV9, LsuV11, Exports };

// Names for the failure messages only.
const char* tableName(Table t) {
  switch (t) {
    case Table::V9: return "v9";
    case Table::V11: return "v11";
    case Table::LsuV9: return "lsu-v9";
    case Table::LsuV11: return "lsu-v11";
    case Table::Exports: return "exports";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, so that a
  // compiler can warn when a new enumerator lacks a case.
  return "?";
}

// Runs tables of bad calls against the shared store session. A test builds a list of rows, each a
// deferred call with its expected code, and hands it to runRows, which compares the store before
// and after every call and notes the entry point as covered. Suite setup adds the version-9
// storage-unit table to what the base fixture prepares; at() then finds the function for a table
// and slot.
class HostileInput : public EngineStore {
 protected:
  struct Row {
    std::string label;
    Table table;
    int slot;  // -1 for the exported functions
    // Runs only inside runRows, long after the row was built. Whatever it captures by reference
    // must still exist then, and loop variables must be captured by value.
    std::function<sts_err_t()> call;
    sts_err_t expected;
  };

  static void SetUpTestSuite() {
    // The base setup has to come first, since it makes the shared state that is read next.
    EngineStore::SetUpTestSuite();
    Shared* s = shared();
    // Nothing to add without shared state, and an error already recorded must not be replaced by a
    // later one.
    if (s == nullptr || !s->error.empty()) return;
    // The version-9 storage-unit table (the shared host registered 11 last).
    sts_lsu_registration_t record{};
    if (Host::get().loader().init2()(9, &record) != 0) {
      s->error = "stspi_init2(9) failed";
      return;
    }
    // Only the table's address outlives the local record. On the error paths above it stays null,
    // and at() must not be used with LsuV9.
    lsuV9Table() = record.entries;
  }
  // Returns a reference so that the suite setup can assign the pointer through it.
  static const sts_entry_fn*& lsuV9Table() {
    static const sts_entry_fn* t = nullptr;
    return t;
  }

  // Finds the function in a slot of one of the four tables, cast to Fn. Nothing checks that Fn
  // fits the slot, so the caller must name the type that belongs to this table's version.
  template <typename Fn>
  Fn at(Table t, int slot) const {
    switch (t) {
      case Table::V9: return host().v9<Fn>(slot);
      case Table::V11: return host().v11<Fn>(slot);
      case Table::LsuV9: return reinterpret_cast<Fn>(lsuV9Table()[slot]);
      case Table::LsuV11: return host().lsu<Fn>(slot);
      // The exported functions are reached through the host loader and have no slot, hence null.
      case Table::Exports: break;
    }
    return nullptr;
  }

  // One open session serves all the rows that need a valid server, so no row may close it.
  sts_server_handle_t server() const { return shared()->plain.server; }

  // What runRows compares around each call. The vectors are compared element by element, so order
  // counts as well as content.
  struct Snapshot {
    std::vector<std::string> containers;
    std::vector<std::string> objects;
    bool operator==(const Snapshot& o) const {
      return containers == o.containers && objects == o.objects;
    }
  };
  // The containers a row could make (the test's own and names of one repeated
  // character, which only these rows use; other test programs create
  // containers of their own meanwhile) and the test container's objects.
  Snapshot snapshot() {
    // Lists names only. A change to the bytes of an existing object does not show here; images()
    // reads its image back for that.
    Snapshot s;
    for (const std::string& c : inspector.containers()) {
      // True for "qqq" and for "q", false for "qqp". The check for empty is needed because the
      // search would find no other character in an empty name either and so count it as repeated.
      const bool repeated = !c.empty() && c.find_first_not_of(c[0]) == std::string::npos;
      if (repeated || c == container()) s.containers.push_back(c);
    }
    s.objects = inspector.list(container());
    return s;
  }
  // Text for the failure message: names only in a as " -name", names only in b as " +name". From
  // {x, y} to {y, z} it gives " -x +z". Names are cut to 80 characters, since the rows use names
  // of 1023. A change of order alone gives an empty text.
  static std::string diff(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::string out;
    for (const auto& x : a)
      if (std::find(b.begin(), b.end(), x) == b.end()) out += " -" + x.substr(0, 80);
    for (const auto& x : b)
      if (std::find(a.begin(), a.end(), x) == a.end()) out += " +" + x.substr(0, 80);
    return out;
  }

  // Uses EXPECT, so a failed row is reported and the rest still run. A call that touches a
  // no-access page is different: the fault ends the whole process unless something handles it.
  void runRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      // Taken anew for each row, so that a change is blamed on the row that made it and not on
      // every row after it.
      const Snapshot before = snapshot();
      const sts_err_t rv = row.call();
      EXPECT_EQ(row.expected, rv) << tableName(row.table) << " slot " << row.slot << ": "
                                  << row.label;
      const Snapshot after = snapshot();
      EXPECT_TRUE(before == after)
          << tableName(row.table) << " slot " << row.slot << ": " << row.label
          << " changed the store:" << diff(before.containers, after.containers)
          << diff(before.objects, after.objects);
      // Recorded whether or not the row passed: the set says which entry points have rows, not
      // which behave.
      covered_.insert({row.table, row.slot});
    }
  }

  // Filled by runRows and read by the coverage test. It is static because gtest makes a new
  // fixture object for each test, and the set must be reachable from all of them.
  static std::set<std::pair<Table, int>>& covered() { return covered_; }
  static std::set<std::pair<Table, int>> covered_;
};

std::set<std::pair<Table, int>> HostileInput::covered_;

// The rows, by group; each group is a test of its own, and the coverage test
// runs them all (ctest runs every test in a process of its own).
class HostileRows : public HostileInput {
 protected:
  // Each group builds its own records, runs its rows and puts back what it changed, so it can run
  // more than once in a process, as it does when the coverage test follows the others.
  void registration();
  void serverSessions();
  void storageUnits();
  void images();
};

// --- registration ---

void HostileRows::registration() {
  // Calls the two exported functions with a null record and with unsupported versions, then checks
  // that the refused calls wrote nothing into the records.
  nimbtest::HostLoader& loader = host().loader();
  const std::string path = loader.pluginPath();
  Guarded<sts_registration_t> record;
  Guarded<sts_lsu_registration_t> lsuRecord;
  // A fill other than zero, so that a call which merely clears the record before refusing the
  // version is noticed too.
  std::memset(record.get(), 0x5A, sizeof(sts_registration_t));
  std::memset(lsuRecord.get(), 0x5A, sizeof(sts_lsu_registration_t));
  std::vector<Row> rows = {
      {"init: null record", Table::Exports, -1,
       [&] { return loader.init()(11, path.c_str(), nullptr); }, STS_EINVAL},
      {"init2: null record", Table::Exports, -1, [&] { return loader.init2()(11, nullptr); },
       STS_EINVAL},
  };
  // 8 and 12 lie just outside 9 and 11, the lowest and highest version these tests register; the
  // others are the two ends of the 32-bit range. The version is captured by value because the loop
  // variable is gone when the rows run.
  for (uint32_t version : {0u, 8u, 12u, 0xFFFFFFFFu}) {
    rows.push_back({"init: version " + std::to_string(version), Table::Exports, -1,
                    [&, version] { return loader.init()(version, path.c_str(), record.get()); },
                    STS_EVERSION});
    rows.push_back({"init2: version " + std::to_string(version), Table::Exports, -1,
                    [&, version] { return loader.init2()(version, lsuRecord.get()); },
                    STS_EVERSION});
  }
  // Must come before the byte checks, because the calls are made only here.
  runRows(rows);
  // Looks at every byte, padding included, and stops at the first one that changed.
  const auto* bytes = reinterpret_cast<const unsigned char*>(record.get());
  for (size_t i = 0; i < sizeof(sts_registration_t); ++i)
    ASSERT_EQ(0x5A, bytes[i]) << "registration record written at byte " << i;
  const auto* lsuBytes = reinterpret_cast<const unsigned char*>(lsuRecord.get());
  for (size_t i = 0; i < sizeof(sts_lsu_registration_t); ++i)
    ASSERT_EQ(0x5A, lsuBytes[i]) << "storage-unit registration written at byte " << i;
  // The shared host's tables are still registered at 11.
  ASSERT_EQ(0u, loader.registerAt(11));
}

// --- server sessions and configuration ---

void HostileRows::serverSessions() {
  // Covers opening and closing a server, its properties, ioctl and the configuration calls. The
  // first part is built once for each main table; the two configuration calls are taken from the
  // version-11 table only.
  const nimbtest::StoreEnv* env = nimbtest::StoreEnv::get();
  const std::string name = env->serverName;
  Guarded<sts_cred_v7_t> cred(nimbtest::makeCredentials(env->user, env->key));
  Guarded<sts_cred_v7_t> longUser;
  // Without any zero byte in the text the user name never ends, and no key can follow it.
  fillUnterminated(longUser->text, 'u');
  Guarded<sts_cred_v7_t> longKey;
  setText(longKey->text, env->user);
  // The text holds the user name, a zero byte and then the key, here without a terminator. With a
  // user name of 5 bytes, byte 5 is zero and the k's run from byte 6 to the end. The user name
  // must be shorter than the field, or the unsigned length wraps round.
  std::memset(longKey->text + env->user.size() + 1, 'k',
              sizeof(longKey->text) - env->user.size() - 1);
  Guarded<sts_server_info_t> info;
  Guarded<sts_config_request_t> request;
  const sts_session_def_v7_t* session = nimbtest::testSession();
  const sts_cred_v7_t* goodCred = cred.get();
  // Shared by all rows that open a server, in both tables, and captured by reference.
  sts_server_handle_t out = nullptr;
  char text[256];
  uint32_t length = 0;

  std::vector<Row> rows;
  for (Table t : {Table::V9, Table::V11}) {
    auto openServer = at<stspi_open_server_fn>(t, STS_SLOT_OPEN_SERVER);
    auto closeServer = at<stspi_close_server_fn>(t, STS_SLOT_CLOSE_SERVER);
    auto ioctl = at<stspi_ioctl_fn>(t, STS_SLOT_IOCTL);
    // Opens and closes again, so that the row leaves nothing open.
    auto opened = [=, &out](const sts_session_def_v7_t* s, const char* n,
                            const sts_cred_v7_t* c) {
      // Cleared first, so that a refused open cannot leave the handle of an earlier row here to be
      // closed twice.
      out = nullptr;
      const sts_err_t rv = openServer(s, n, c, nullptr, &out);
      // Goes by the handle and not by the return code, so a call that reports an error but still
      // hands out a session gets cleaned up too.
      if (out != nullptr) closeServer(out);
      return rv;
    };
    // The rows copy function pointers and plain pointers, but take the guarded records by
    // reference since those cannot be copied. Apart from the rows marked as guarded or without
    // login, each has one bad argument and otherwise good ones, so the expected code can be put
    // down to that argument.
    rows.insert(rows.end(), {
        {"claim: null name", t, STS_SLOT_CLAIM,
         [=] { return at<stspi_claim_fn>(t, STS_SLOT_CLAIM)(nullptr); }, STS_EINVAL},
        {"open_server: null session", t, STS_SLOT_OPEN_SERVER,
         [=] { return opened(nullptr, name.c_str(), goodCred); }, STS_EINVAL},
        {"open_server: null name", t, STS_SLOT_OPEN_SERVER,
         [=] { return opened(session, nullptr, goodCred); }, STS_EINVAL},
        {"open_server: null out", t, STS_SLOT_OPEN_SERVER,
         [=] { return openServer(session, name.c_str(), goodCred, nullptr, nullptr); },
         STS_EINVAL},
        {"open_server: null credentials (a session without login)", t, STS_SLOT_OPEN_SERVER,
         [=] { return opened(session, name.c_str(), nullptr); }, 0},
        {"open_server: user name fills the record", t, STS_SLOT_OPEN_SERVER,
         [=, &longUser] { return opened(session, name.c_str(), longUser.get()); }, STS_EINVAL},
        {"open_server: key runs to the record's end", t, STS_SLOT_OPEN_SERVER,
         [=, &longKey] { return opened(session, name.c_str(), longKey.get()); }, STS_EINVAL},
        {"close_server: null", t, STS_SLOT_CLOSE_SERVER, [=] { return closeServer(nullptr); },
         STS_EINVAL},
        {"get_server_prop: null server", t, STS_SLOT_GET_SERVER_PROP,
         [=, &info] {
           return at<stspi_get_server_prop_fn>(t, STS_SLOT_GET_SERVER_PROP)(nullptr, info.get());
         },
         STS_EINVAL},
        {"get_server_prop: null info", t, STS_SLOT_GET_SERVER_PROP,
         [=] {
           return at<stspi_get_server_prop_fn>(t, STS_SLOT_GET_SERVER_PROP)(server(), nullptr);
         },
         STS_EINVAL},
        {"get_server_prop: guarded info", t, STS_SLOT_GET_SERVER_PROP,
         [=, &info] {
           // A good call on purpose: filling the record must succeed without going past its end,
           // where the no-access page begins.
           return at<stspi_get_server_prop_fn>(t, STS_SLOT_GET_SERVER_PROP)(server(), info.get());
         },
         0},
        {"get_server_prop_byname: null session", t, STS_SLOT_GET_SERVER_PROP_BYNAME,
         [=, &info] {
           return at<stspi_get_server_prop_byname_fn>(t, STS_SLOT_GET_SERVER_PROP_BYNAME)(
               nullptr, name.c_str(), info.get());
         },
         STS_EINVAL},
        {"get_server_prop_byname: null name", t, STS_SLOT_GET_SERVER_PROP_BYNAME,
         [=, &info] {
           return at<stspi_get_server_prop_byname_fn>(t, STS_SLOT_GET_SERVER_PROP_BYNAME)(
               session, nullptr, info.get());
         },
         STS_EINVAL},
        {"get_server_prop_byname: null info", t, STS_SLOT_GET_SERVER_PROP_BYNAME,
         [=] {
           return at<stspi_get_server_prop_byname_fn>(t, STS_SLOT_GET_SERVER_PROP_BYNAME)(
               session, name.c_str(), nullptr);
         },
         STS_EINVAL},
        {"get_server_prop_byname: a name longer than the record's field", t,
         STS_SLOT_GET_SERVER_PROP_BYNAME,
         [=, &info] {
           // 2009 characters in all. The call must succeed, and a copy of the whole name that ran
           // past the end of the record would fault.
           const std::string longName = "nimbulon:" + std::string(2000, 'n');
           return at<stspi_get_server_prop_byname_fn>(t, STS_SLOT_GET_SERVER_PROP_BYNAME)(
               session, longName.c_str(), info.get());
         },
         0},
        {"ioctl: null server", t, STS_SLOT_IOCTL,
         [=, &request] { return ioctl(nullptr, STS_IOCTL_GET_CONFIG, request.get()); },
         STS_EINVAL},
        {"ioctl 13: null argument", t, STS_SLOT_IOCTL,
         [=] { return ioctl(server(), STS_IOCTL_GET_CONFIG, nullptr); }, STS_EINVAL},
        {"ioctl 14: null argument", t, STS_SLOT_IOCTL,
         [=] { return ioctl(server(), STS_IOCTL_SET_CONFIG, nullptr); }, STS_EINVAL},
        {"ioctl 13: guarded record", t, STS_SLOT_IOCTL,
         [=, &request] { return ioctl(server(), STS_IOCTL_GET_CONFIG, request.get()); }, 0},
    });
    // 12 and 15 sit right beside the two known commands, 13 and 14; the others are zero, a
    // negative value and the largest int. The request record is valid, so only the command can be
    // the reason for refusal.
    for (int command : {-1, 0, 12, 15, 0x7FFFFFFF})
      rows.push_back({"ioctl: command " + std::to_string(command), t, STS_SLOT_IOCTL,
                      [=, &request] { return ioctl(server(), command, request.get()); },
                      STS_ENOTSUP});
  }
  auto getConfig = at<stspi_get_server_config_v11_fn>(Table::V11, STS_SLOT_GET_SERVER_CONFIG);
  auto setConfig = at<stspi_set_server_config_v11_fn>(Table::V11, STS_SLOT_SET_SERVER_CONFIG);
  // These rows are built outside the loop and run before the function returns, so they may capture
  // everything by reference. A buffer size of 1 is valid as an argument but cannot hold the text,
  // hence STS_ENOSPC and not STS_EINVAL.
  rows.insert(rows.end(), {
      {"get_server_config: null server", Table::V11, STS_SLOT_GET_SERVER_CONFIG,
       [&] { return getConfig(nullptr, text, sizeof(text), &length); }, STS_EINVAL},
      {"get_server_config: null buffer", Table::V11, STS_SLOT_GET_SERVER_CONFIG,
       [&] { return getConfig(server(), nullptr, sizeof(text), &length); }, STS_EINVAL},
      {"get_server_config: null length", Table::V11, STS_SLOT_GET_SERVER_CONFIG,
       [&] { return getConfig(server(), text, sizeof(text), nullptr); }, STS_EINVAL},
      {"get_server_config: buffer too small", Table::V11, STS_SLOT_GET_SERVER_CONFIG,
       [&] { return getConfig(server(), text, 1, &length); }, STS_ENOSPC},
      {"set_server_config: null server", Table::V11, STS_SLOT_SET_SERVER_CONFIG,
       [&] { return setConfig(nullptr, "#c", text, sizeof(text)); }, STS_EINVAL},
      {"set_server_config: null text", Table::V11, STS_SLOT_SET_SERVER_CONFIG,
       [&] { return setConfig(server(), nullptr, text, sizeof(text)); }, STS_EINVAL},
      {"set_server_config: null error buffer", Table::V11, STS_SLOT_SET_SERVER_CONFIG,
       [&] { return setConfig(server(), "#c", nullptr, sizeof(text)); }, STS_EINVAL},
  });
  // Read before the rows run, since the set_server_config and ioctl rows must be refused without
  // touching the file; the snapshots see only the store.
  const std::string configBefore = host().loader().readConfig();
  runRows(rows);
  EXPECT_EQ(configBefore, host().loader().readConfig()) << "the configuration file is unchanged";
  // The variable keeps what the last use of opened left in it, which is the row with the
  // unterminated key, so a refused open must give no handle. Closing does not reset it: a
  // successful open added as the last such row would make this line fail.
  EXPECT_EQ(nullptr, out) << "no row left a server open";
}

// --- storage units ---

void HostileRows::storageUnits() {
  // Covers storage units in two loops: creating, closing and deleting through the storage-unit
  // tables, then properties and listing through the main tables. The names made of one repeated
  // character are chosen so that snapshot() would notice a container created from them.
  Guarded<sts_lsu_def_v9_t> unterminated9;
  fillUnterminated(unterminated9->name, 'q');
  Guarded<sts_lsu_def_v11_t> unterminated11;
  fillUnterminated(unterminated11->name, 'q');
  // Terminated when stored by setText, so it passes as a proper string and only its length is
  // wrong, unlike the names that fill their field.
  const std::string overlong(1023, 'o');
  Guarded<sts_lsu_def_v9_t> overlong9;
  setText(overlong9->name, overlong);
  Guarded<sts_lsu_def_v11_t> overlong11;
  setText(overlong11->name, overlong);
  // Left at zero, so its name is the empty string.
  Guarded<sts_lsu_def_v9_t> empty9;
  // Has a valid name but keeps the null server of the zero fill, so the missing server is its only
  // flaw.
  Guarded<sts_lsu_ref_t> refNoServer;
  setText(refNoServer->name, container());
  Guarded<sts_lsu_ref_t> refUnterminated;
  refUnterminated->server = server();
  fillUnterminated(refUnterminated->name, 'q');
  Guarded<sts_lsu_ref_t> refOverlong;
  refOverlong->server = server();
  setText(refOverlong->name, overlong);
  Guarded<sts_lsu_ref_t> ref;
  ref->server = server();
  setText(ref->name, container());
  Guarded<sts_lsu_info_v9_t> info9;
  Guarded<sts_lsu_info_v11_t> info11;
  // T is an array here: get() points to the whole array, and *name.get() is the buffer that
  // list_lsu fills.
  Guarded<char[1024]> name;
  sts_lsu_handle_t outLsu = nullptr;
  sts_lsu_list_handle_t outList = nullptr;
  // Plain pointers that the rows can copy, since the guarded records themselves cannot be captured
  // by value.
  const sts_lsu_def_v9_t* long9 = overlong9.get();
  const sts_lsu_def_v11_t* long11 = overlong11.get();

  std::vector<Row> rows;
  for (Table t : {Table::LsuV9, Table::LsuV11}) {
    const bool v11 = t == Table::LsuV11;
    // Takes an untyped pointer so that one lambda serves both layouts. The caller must pass the
    // record that fits the table, as the casts check nothing.
    auto create = [=, &outLsu](const void* def) {
      outLsu = nullptr;
      const sts_err_t rv =
          v11 ? at<stspi_create_lsu_v11_fn>(t, STS_LSU_SLOT_CREATE_LSU)(
                    server(), static_cast<const sts_lsu_def_v11_t*>(def), &outLsu)
              : at<stspi_create_lsu_v9_fn>(t, STS_LSU_SLOT_CREATE_LSU)(
                    server(), static_cast<const sts_lsu_def_v9_t*>(def), &outLsu);
      // Closes the handle but leaves a wrongly created container in place, so that the snapshot
      // after the row reports it.
      if (outLsu != nullptr) at<stspi_close_lsu_fn>(t, STS_LSU_SLOT_CLOSE_LSU)(outLsu);
      return rv;
    };
    // The two records have different types, so one branch must be cast to a common pointer type
    // for the conditional to compile.
    const void* unterminated =
        v11 ? static_cast<const void*>(unterminated11.get()) : unterminated9.get();
    const void* longName = v11 ? static_cast<const void*>(overlong11.get()) : overlong9.get();
    rows.insert(rows.end(), {
        {"create_lsu: null server", t, STS_LSU_SLOT_CREATE_LSU,
         [=, &outLsu] {
           // The definition carries the overlong name, which the store does not accept, so even a
           // call that overlooks the null argument creates no container.
           return v11 ? at<stspi_create_lsu_v11_fn>(t, STS_LSU_SLOT_CREATE_LSU)(
                            nullptr, long11, &outLsu)
                      : at<stspi_create_lsu_v9_fn>(t, STS_LSU_SLOT_CREATE_LSU)(
                            nullptr, long9, &outLsu);
         },
         STS_EINVAL},
        {"create_lsu: null definition", t, STS_LSU_SLOT_CREATE_LSU,
         [=] { return create(nullptr); }, STS_EINVAL},
        {"create_lsu: null out", t, STS_LSU_SLOT_CREATE_LSU,
         [=] {
           return v11 ? at<stspi_create_lsu_v11_fn>(t, STS_LSU_SLOT_CREATE_LSU)(
                            server(), long11, nullptr)
                      : at<stspi_create_lsu_v9_fn>(t, STS_LSU_SLOT_CREATE_LSU)(
                            server(), long9, nullptr);
         },
         STS_EINVAL},
        {"create_lsu: name fills its field", t, STS_LSU_SLOT_CREATE_LSU,
         [=] { return create(unterminated); }, STS_EINVAL},
        {"create_lsu: name too long for the store", t, STS_LSU_SLOT_CREATE_LSU,
         [=] { return create(longName); }, STS_EINVAL},
        {"create_lsu: empty name", t, STS_LSU_SLOT_CREATE_LSU,
         [=, &empty9] { return v11 ? STS_EINVAL : create(empty9.get()); }, STS_EINVAL},
        {"close_lsu: null", t, STS_LSU_SLOT_CLOSE_LSU,
         [=] { return at<stspi_close_lsu_fn>(t, STS_LSU_SLOT_CLOSE_LSU)(nullptr); }, STS_EINVAL},
        {"delete_lsu: null", t, STS_LSU_SLOT_DELETE_LSU,
         [=] { return at<stspi_delete_lsu_fn>(t, STS_LSU_SLOT_DELETE_LSU)(nullptr); },
         STS_EINVAL},
    });
  }
  for (Table t : {Table::V9, Table::V11}) {
    const bool v11 = t == Table::V11;
    // Picks the function and the info record of the table's version. With nullInfo the info
    // argument is null and the reference is the one given.
    auto prop = [=, &info9, &info11](const sts_lsu_ref_t* r, bool nullInfo) {
      return v11 ? at<stspi_get_lsu_prop_byname_v11_fn>(t, STS_SLOT_GET_LSU_PROP_BYNAME)(
                       r, nullInfo ? nullptr : info11.get())
                 : at<stspi_get_lsu_prop_byname_fn>(t, STS_SLOT_GET_LSU_PROP_BYNAME)(
                       r, nullInfo ? nullptr : info9.get());
    };
    auto openList = at<stspi_open_lsu_list_fn>(t, STS_SLOT_OPEN_LSU_LIST);
    rows.insert(rows.end(), {
        {"get_lsu_prop_byname: null reference", t, STS_SLOT_GET_LSU_PROP_BYNAME,
         [=] { return prop(nullptr, false); }, STS_EINVAL},
        {"get_lsu_prop_byname: null info", t, STS_SLOT_GET_LSU_PROP_BYNAME,
         [=, &ref] { return prop(ref.get(), true); }, STS_EINVAL},
        {"get_lsu_prop_byname: reference without server", t, STS_SLOT_GET_LSU_PROP_BYNAME,
         [=, &refNoServer] { return prop(refNoServer.get(), false); }, STS_EINVAL},
        {"get_lsu_prop_byname: name fills its field", t, STS_SLOT_GET_LSU_PROP_BYNAME,
         [=, &refUnterminated] { return prop(refUnterminated.get(), false); }, STS_EINVAL},
        {"get_lsu_prop_byname: name too long for the store (no such container)", t,
         STS_SLOT_GET_LSU_PROP_BYNAME,
         [=, &refOverlong] { return prop(refOverlong.get(), false); }, overlongLookupCode()},
        {"get_lsu_prop_byname: guarded records", t, STS_SLOT_GET_LSU_PROP_BYNAME,
         [=, &ref] { return prop(ref.get(), false); }, 0},
        {"open_lsu_list: null server", t, STS_SLOT_OPEN_LSU_LIST,
         [=, &outList] { return openList(nullptr, nullptr, &outList); }, STS_EINVAL},
        {"open_lsu_list: null out", t, STS_SLOT_OPEN_LSU_LIST,
         [=] { return openList(server(), nullptr, nullptr); }, STS_EINVAL},
        {"list_lsu: null list", t, STS_SLOT_LIST_LSU,
         [=, &name] { return at<stspi_list_lsu_fn>(t, STS_SLOT_LIST_LSU)(nullptr, *name.get()); },
         STS_EINVAL},
        {"list_lsu: null name buffer", t, STS_SLOT_LIST_LSU,
         [=, &outList] {
           // A real list is opened first, so that the name buffer is the only bad argument. If
           // that fails, its code is returned and shows up as the row's result.
           sts_err_t rv = openList(server(), nullptr, &outList);
           if (rv != 0) return rv;
           rv = at<stspi_list_lsu_fn>(t, STS_SLOT_LIST_LSU)(outList, nullptr);
           at<stspi_close_lsu_list_fn>(t, STS_SLOT_CLOSE_LSU_LIST)(outList);
           return rv;
         },
         STS_EINVAL},
        {"list_lsu: every name into a guarded buffer", t, STS_SLOT_LIST_LSU,
         [=, &outList, &name] {
           sts_err_t rv = openList(server(), nullptr, &outList);
           if (rv != 0) return rv;
           // Walks the list until a call returns something other than 0. STS_ENOENT marks the end,
           // so that is the code the row expects, and any other error fails the row.
           while ((rv = at<stspi_list_lsu_fn>(t, STS_SLOT_LIST_LSU)(outList, *name.get())) == 0) {
           }
           // The result of closing is dropped, to keep the code that ended the walk.
           at<stspi_close_lsu_list_fn>(t, STS_SLOT_CLOSE_LSU_LIST)(outList);
           return rv;
         },
         STS_ENOENT},
        {"close_lsu_list: null", t, STS_SLOT_CLOSE_LSU_LIST,
         [=] { return at<stspi_close_lsu_list_fn>(t, STS_SLOT_CLOSE_LSU_LIST)(nullptr); },
         STS_EINVAL},
    });
  }
  // Has to run here, while the guarded records that the rows point to still exist.
  runRows(rows);
}

// --- images ---

template <typename Def>
void setDefinition(Def& d, const Def& from) {
  std::memcpy(static_cast<void*>(&d), &from, sizeof(Def));
}

void HostileRows::images() {
  // Covers the image calls of both main tables around one image of 100 known bytes. It stays open
  // while the rows run, and is read back and removed at the end.
  const std::string existing = name("hostile");
  sts_image_handle_t image = nullptr;
  ASSERT_EQ(0u, create(existing, &image));
  const std::vector<unsigned char> data(100, 0x42);
  ASSERT_EQ(0u, write(image, data.data(), data.size(), 0));
  ASSERT_EQ(0u, enginetest::calls::close(image, 1));
  // The rows copy this handle when they are built, so the image must be open before that and stay
  // open until runRows has finished.
  ASSERT_EQ(0u, open(existing, STS_OPEN_WRITE, &image));  // open for the rows below
  sts_image_list_handle_t list = nullptr;
  sts_image_handle_t out = nullptr;
  uint64_t n = 0;
  unsigned char buffer[64];
  Guarded<sts_image_info_v7_t> info7;
  Guarded<sts_image_info_v10_t> info10;
  Guarded<sts_image_def_v7_t> listed7;
  Guarded<sts_image_def_v10_t> listed10;

  // Definitions with one bad field each, in both layouts.
  struct BadDef {
    std::string what;
    // Held through pointers because a Guarded can be neither copied nor moved, while the vector
    // needs elements it can move.
    std::unique_ptr<Guarded<sts_image_def_v7_t>> v7;
    std::unique_ptr<Guarded<sts_image_def_v10_t>> v10;
  };
  std::vector<BadDef> unterminated;
  // Starts from a good definition in each layout and lets fill spoil one field. The fill is a
  // generic lambda applied to both types, so it may only use fields that both layouts have.
  auto addBad = [&](const std::string& what, auto fill) {
    BadDef b{what, std::make_unique<Guarded<sts_image_def_v7_t>>(def7(name("field"))),
             std::make_unique<Guarded<sts_image_def_v10_t>>(def10(name("field")))};
    fill(*b.v7->get());
    fill(*b.v10->get());
    unterminated.push_back(std::move(b));
  };
  addBad("base name", [](auto& d) { fillUnterminated(d.basename, 'b'); });
  addBad("date", [](auto& d) { fillUnterminated(d.date, '1'); });
  addBad("full date", [](auto& d) { fillUnterminated(d.fulldate, '2'); });
  addBad("policy", [](auto& d) { fillUnterminated(d.policy, 'p'); });
  addBad("format", [](auto& d) { fillUnterminated(d.format, 'f'); });
  const std::string tooLong(1023, 'l');
  Guarded<sts_image_def_v7_t> long7(def7(tooLong));
  Guarded<sts_image_def_v10_t> long10(def10(tooLong));
  // Names an image that does not exist, so a create call that wrongly goes through adds objects
  // and is caught by the snapshot.
  Guarded<sts_image_def_v7_t> fresh7(def7(name("fresh")));
  Guarded<sts_image_def_v10_t> fresh10(def10(name("fresh")));
  Guarded<sts_image_def_v7_t> existing7(def7(existing));
  Guarded<sts_image_def_v10_t> existing10(def10(existing));

  std::vector<Row> rows;
  for (Table t : {Table::V9, Table::V11}) {
    const bool v11 = t == Table::V11;
    const void* freshDef = v11 ? static_cast<const void*>(fresh10.get()) : fresh7.get();
    const void* existingDef = v11 ? static_cast<const void*>(existing10.get()) : existing7.get();
    const void* longDef = v11 ? static_cast<const void*>(long10.get()) : long7.get();
    // Each call closes what it opened, so no row leaves a handle behind.
    auto createImage = [=, &out](sts_lsu_handle_t l, const void* d, sts_image_handle_t* o) {
      // Only out is watched for cleaning up, so o must be either its address or null. It is
      // cleared first to keep an old handle from being closed again.
      out = nullptr;
      const sts_err_t rv =
          v11 ? at<stspi_create_image_v10_fn>(t, STS_SLOT_CREATE_IMAGE)(
                    l, static_cast<const sts_image_def_v10_t*>(d), 0, o)
              : at<stspi_create_image_v9_fn>(t, STS_SLOT_CREATE_IMAGE)(
                    l, static_cast<const sts_image_def_v7_t*>(d), 0, o);
      // Closing does not delete, so an image created by mistake stays for the snapshot to find.
      if (out != nullptr) enginetest::calls::close(out, 1);
      return rv;
    };
    // Works like createImage, but passes a mode and closes with the flag 0, as nothing was
    // written.
    auto openImage = [=, &out](sts_lsu_handle_t l, const void* d, uint32_t mode,
                               sts_image_handle_t* o) {
      out = nullptr;
      const sts_err_t rv =
          v11 ? at<stspi_open_image_v10_fn>(t, STS_SLOT_OPEN_IMAGE)(
                    l, static_cast<const sts_image_def_v10_t*>(d), mode, o)
              : at<stspi_open_image_v7_fn>(t, STS_SLOT_OPEN_IMAGE)(
                    l, static_cast<const sts_image_def_v7_t*>(d), mode, o);
      if (out != nullptr) enginetest::calls::close(out, 0);
      return rv;
    };
    // The info records are captured by reference and reused by all rows; their contents are not
    // checked, only that the call stays inside them.
    auto propByName = [=, &info7, &info10](sts_lsu_handle_t l, const void* d, bool nullInfo) {
      return v11 ? at<stspi_get_image_prop_byname_v10_fn>(t, STS_SLOT_GET_IMAGE_PROP_BYNAME)(
                       l, static_cast<const sts_image_def_v10_t*>(d),
                       nullInfo ? nullptr : info10.get())
                 : at<stspi_get_image_prop_byname_v7_fn>(t, STS_SLOT_GET_IMAGE_PROP_BYNAME)(
                       l, static_cast<const sts_image_def_v7_t*>(d),
                       nullInfo ? nullptr : info7.get());
    };
    auto prop = [=, &info7, &info10](sts_image_handle_t h, bool nullInfo) {
      return v11 ? at<stspi_get_image_prop_v10_fn>(t, STS_SLOT_GET_IMAGE_PROP)(
                       h, nullInfo ? nullptr : info10.get())
                 : at<stspi_get_image_prop_v7_fn>(t, STS_SLOT_GET_IMAGE_PROP)(
                       h, nullInfo ? nullptr : info7.get());
    };
    auto removeImage = [=](sts_lsu_handle_t l, const void* d) {
      return v11 ? at<stspi_delete_image_v10_fn>(t, STS_SLOT_DELETE_IMAGE)(
                       l, static_cast<const sts_image_def_v10_t*>(d), 0)
                 : at<stspi_delete_image_v9_fn>(t, STS_SLOT_DELETE_IMAGE)(
                       l, static_cast<const sts_image_def_v7_t*>(d), 0);
    };
    // Each call writes into the same guarded record, so a walk over the list overwrites the
    // previous entry.
    auto listImage = [=, &listed7, &listed10](sts_image_list_handle_t l, bool nullDef) {
      return v11 ? at<stspi_list_image_v10_fn>(t, STS_SLOT_LIST_IMAGE)(
                       l, nullDef ? nullptr : listed10.get())
                 : at<stspi_list_image_v7_fn>(t, STS_SLOT_LIST_IMAGE)(
                       l, nullDef ? nullptr : listed7.get());
    };
    auto openList = at<stspi_open_image_list_fn>(t, STS_SLOT_OPEN_IMAGE_LIST);
    auto closeList = at<stspi_close_image_list_fn>(t, STS_SLOT_CLOSE_IMAGE_LIST);
    auto writeImage = at<stspi_write_image_fn>(t, STS_SLOT_WRITE_IMAGE);
    auto readImage = at<stspi_read_image_fn>(t, STS_SLOT_READ_IMAGE);
    auto closeImage = at<stspi_close_image_fn>(t, STS_SLOT_CLOSE_IMAGE);
    auto writeMeta = at<stspi_write_image_meta_fn>(t, STS_SLOT_WRITE_IMAGE_META);
    auto readMeta = at<stspi_read_image_meta_fn>(t, STS_SLOT_READ_IMAGE_META);
    const sts_lsu_handle_t l = lsu();

    rows.insert(rows.end(), {
        {"create_image: null lsu", t, STS_SLOT_CREATE_IMAGE,
         [=, &out] { return createImage(nullptr, freshDef, &out); }, STS_EINVAL},
        {"create_image: null definition", t, STS_SLOT_CREATE_IMAGE,
         [=, &out] { return createImage(l, nullptr, &out); }, STS_EINVAL},
        {"create_image: null out", t, STS_SLOT_CREATE_IMAGE,
         [=] { return createImage(l, freshDef, nullptr); }, STS_EINVAL},
        {"create_image: name too long for the store", t, STS_SLOT_CREATE_IMAGE,
         [=, &out] { return createImage(l, longDef, &out); }, STS_EINVAL},
        {"open_image: null lsu", t, STS_SLOT_OPEN_IMAGE,
         [=, &out] { return openImage(nullptr, existingDef, 1, &out); }, STS_EINVAL},
        {"open_image: null definition", t, STS_SLOT_OPEN_IMAGE,
         [=, &out] { return openImage(l, nullptr, 1, &out); }, STS_EINVAL},
        {"open_image: null out", t, STS_SLOT_OPEN_IMAGE,
         [=] { return openImage(l, existingDef, 1, nullptr); }, STS_EINVAL},
        {"open_image: name too long for the store (no such image)", t, STS_SLOT_OPEN_IMAGE,
         [=, &out] { return openImage(l, longDef, 1, &out); }, overlongLookupCode()},
        {"get_image_prop_byname: null lsu", t, STS_SLOT_GET_IMAGE_PROP_BYNAME,
         [=] { return propByName(nullptr, existingDef, false); }, STS_EINVAL},
        {"get_image_prop_byname: null definition", t, STS_SLOT_GET_IMAGE_PROP_BYNAME,
         [=] { return propByName(l, nullptr, false); }, STS_EINVAL},
        {"get_image_prop_byname: null info", t, STS_SLOT_GET_IMAGE_PROP_BYNAME,
         [=] { return propByName(l, existingDef, true); }, STS_EINVAL},
        {"get_image_prop_byname: guarded records", t, STS_SLOT_GET_IMAGE_PROP_BYNAME,
         [=] { return propByName(l, existingDef, false); }, 0},
        {"get_image_prop: null image", t, STS_SLOT_GET_IMAGE_PROP,
         [=] { return prop(nullptr, false); }, STS_EINVAL},
        {"get_image_prop: null info", t, STS_SLOT_GET_IMAGE_PROP,
         [=] { return prop(image, true); }, STS_EINVAL},
        {"get_image_prop: guarded info", t, STS_SLOT_GET_IMAGE_PROP,
         [=] { return prop(image, false); }, 0},
        {"delete_image: null lsu", t, STS_SLOT_DELETE_IMAGE,
         [=] { return removeImage(nullptr, existingDef); }, STS_EINVAL},
        {"delete_image: null definition", t, STS_SLOT_DELETE_IMAGE,
         [=] { return removeImage(l, nullptr); }, STS_EINVAL},
        {"delete_image: a name the unit holds nothing of, too long for the store", t,
         STS_SLOT_DELETE_IMAGE, [=] { return removeImage(l, longDef); }, overlongLookupCode()},
        {"open_image_list: null lsu", t, STS_SLOT_OPEN_IMAGE_LIST,
         [=, &list] { return openList(nullptr, 0, &list); }, STS_EINVAL},
        {"open_image_list: null out", t, STS_SLOT_OPEN_IMAGE_LIST,
         [=] { return openList(l, 0, nullptr); }, STS_EINVAL},
        {"list_image: null list", t, STS_SLOT_LIST_IMAGE,
         [=] { return listImage(nullptr, false); }, STS_EINVAL},
        {"list_image: null definition", t, STS_SLOT_LIST_IMAGE,
         [=, &list] {
           // Needs a real open list, so that the null definition is the only bad argument; the
           // list is closed before the code is returned.
           sts_err_t rv = openList(l, 0, &list);
           if (rv != 0) return rv;
           rv = listImage(list, true);
           closeList(list);
           return rv;
         },
         STS_EINVAL},
        {"list_image: every name into a guarded record", t, STS_SLOT_LIST_IMAGE,
         [=, &list] {
           sts_err_t rv = openList(l, 0, &list);
           if (rv != 0) return rv;
           // Ends at the first code other than 0, which must be STS_ENOENT for the end of the
           // list. An image is present throughout, so at least one record should be filled.
           while ((rv = listImage(list, false)) == 0) {
           }
           closeList(list);
           return rv;
         },
         STS_ENOENT},
        {"close_image_list: null", t, STS_SLOT_CLOSE_IMAGE_LIST,
         [=] { return closeList(nullptr); }, STS_EINVAL},
        {"write_image: null image", t, STS_SLOT_WRITE_IMAGE,
         [=, &n, &buffer] { return writeImage(nullptr, 0, buffer, 1, 0, &n); }, STS_EINVAL},
        {"write_image: null data", t, STS_SLOT_WRITE_IMAGE,
         [=, &n] { return writeImage(image, 0, nullptr, 1, 0, &n); }, STS_EINVAL},
        {"write_image: null out", t, STS_SLOT_WRITE_IMAGE,
         [=, &buffer] { return writeImage(image, 0, buffer, 1, 0, nullptr); }, STS_EINVAL},
        {"read_image: null image", t, STS_SLOT_READ_IMAGE,
         [=, &n, &buffer] { return readImage(nullptr, buffer, 1, 0, &n); }, STS_EINVAL},
        {"read_image: null buffer", t, STS_SLOT_READ_IMAGE,
         [=, &n] { return readImage(image, nullptr, 1, 0, &n); }, STS_EINVAL},
        {"read_image: null out", t, STS_SLOT_READ_IMAGE,
         [=, &buffer] { return readImage(image, buffer, 1, 0, nullptr); }, STS_EINVAL},
        {"close_image: null", t, STS_SLOT_CLOSE_IMAGE, [=] { return closeImage(nullptr, 1, 0); },
         STS_EINVAL},
        {"write_image_meta: null image", t, STS_SLOT_WRITE_IMAGE_META,
         [=, &n, &buffer] { return writeMeta(nullptr, buffer, 1, 0, &n); }, STS_EINVAL},
        {"write_image_meta: null data", t, STS_SLOT_WRITE_IMAGE_META,
         [=, &n] { return writeMeta(image, nullptr, 1, 0, &n); }, STS_EINVAL},
        {"write_image_meta: null out", t, STS_SLOT_WRITE_IMAGE_META,
         [=, &buffer] { return writeMeta(image, buffer, 1, 0, nullptr); }, STS_EINVAL},
        {"read_image_meta: null image", t, STS_SLOT_READ_IMAGE_META,
         [=, &n, &buffer] { return readMeta(nullptr, buffer, 1, 0, &n); }, STS_EINVAL},
        {"read_image_meta: null buffer", t, STS_SLOT_READ_IMAGE_META,
         [=, &n] { return readMeta(image, nullptr, 1, 0, &n); }, STS_EINVAL},
        {"read_image_meta: null out", t, STS_SLOT_READ_IMAGE_META,
         [=, &buffer] { return readMeta(image, buffer, 1, 0, nullptr); }, STS_EINVAL},
        {"noop: null arguments", t, STS_SLOT_NOOP,
         [=] { return at<stspi_noop_fn>(t, STS_SLOT_NOOP)(nullptr, nullptr); }, 0},
    });
    // The image exists and the definition is good, so the mode alone is at fault. 3 is 1 and 2
    // combined, and 0x80000001 is 1 with the top bit set, which a test of the low bits alone would
    // let pass.
    for (uint32_t mode : {0u, 3u, 4u, 0x80000001u, 0xFFFFFFFFu})
      rows.push_back({"open_image: mode " + std::to_string(mode), t, STS_SLOT_OPEN_IMAGE,
                      [=, &out] { return openImage(l, existingDef, mode, &out); }, STS_EINVAL});
    for (const BadDef& bad : unterminated) {
      // The pointer stays valid until the rows run, because the vector of bad definitions lives to
      // the end of the function.
      const void* d = v11 ? static_cast<const void*>(bad.v10->get()) : bad.v7->get();
      const std::string what = bad.what + " fills its field";
      // The same spoiled record goes to all four calls that take a definition, so each must check
      // every one of the text fields itself.
      rows.insert(rows.end(), {
          {"create_image: " + what, t, STS_SLOT_CREATE_IMAGE,
           [=, &out] { return createImage(l, d, &out); }, STS_EINVAL},
          {"open_image: " + what, t, STS_SLOT_OPEN_IMAGE,
           [=, &out] { return openImage(l, d, STS_OPEN_WRITE, &out); }, STS_EINVAL},
          {"get_image_prop_byname: " + what, t, STS_SLOT_GET_IMAGE_PROP_BYNAME,
           [=] { return propByName(l, d, false); }, STS_EINVAL},
          {"delete_image: " + what, t, STS_SLOT_DELETE_IMAGE,
           [=] { return removeImage(l, d); }, STS_EINVAL},
      });
    }
  }
  // Taken from the version-11 table only, so these rows stand outside the loop. They capture by
  // reference, which is fine as the locals outlive runRows.
  auto include = at<stspi_include_in_image_fn>(Table::V11, STS_SLOT_INCLUDE_IN_IMAGE);
  rows.insert(rows.end(), {
      {"include_in_image: null destination", Table::V11, STS_SLOT_INCLUDE_IN_IMAGE,
       [&] { return include(nullptr, 0, image, 0, 1, &n); }, STS_EINVAL},
      {"include_in_image: null source", Table::V11, STS_SLOT_INCLUDE_IN_IMAGE,
       [&] { return include(image, 0, nullptr, 0, 1, &n); }, STS_EINVAL},
      {"include_in_image: null out", Table::V11, STS_SLOT_INCLUDE_IN_IMAGE,
       [&] { return include(image, 0, image, 0, 1, nullptr); }, STS_EINVAL},
  });
  runRows(rows);
  // The handle took part in many refused calls and must still close without error.
  EXPECT_EQ(0u, enginetest::calls::close(image, 1)) << "the image took no harm";
  std::vector<unsigned char> back(data.size());
  sts_image_handle_t reader = nullptr;
  ASSERT_EQ(0u, open(existing, STS_OPEN_READ, &reader));
  ASSERT_EQ(0u, read(reader, back.data(), back.size(), 0, &n));
  // The snapshots compare only names, so this is what notices a refused write that changed the
  // content after all.
  EXPECT_EQ(data, back);
  EXPECT_EQ(0u, enginetest::calls::close(reader, 0));
  // Lets the group run again in the same process, where the image is created anew.
  EXPECT_EQ(0u, remove(existing));
}

TEST_F(HostileRows, Registration) { registration(); }
TEST_F(HostileRows, ServerSessions) { serverSessions(); }
TEST_F(HostileRows, StorageUnits) { storageUnits(); }
TEST_F(HostileRows, Images) { images(); }

// Runs all groups itself instead of relying on the tests above, since a set filled in another
// process would not be seen here.
TEST_F(HostileRows, EveryEntryPointOfTheTablesHasRows) {
  // Drops what earlier tests of the same process recorded, so the result depends only on the four
  // calls below.
  covered().clear();
  registration();
  serverSessions();
  storageUnits();
  images();
  struct Listed {
    Table table;
    int slots;
  };
  // The exported functions are left out, as they have no slots to walk through.
  const std::vector<Listed> tables = {
      {Table::V9, STS_ENTRY_TABLE_V9_SLOTS},
      {Table::V11, STS_ENTRY_TABLE_V11_SLOTS},
      {Table::LsuV9, STS_LSU_TABLE_SLOTS},
      {Table::LsuV11, STS_LSU_TABLE_SLOTS},
  };
  for (const Listed& t : tables) {
    for (int slot = 0; slot < t.slots; ++slot) {
      // An empty slot has no entry point, so it needs no rows.
      if (at<sts_entry_fn>(t.table, slot) == nullptr) continue;
      // stspi_terminate takes no argument and ends the XML parser's use.
      if (slot == STS_SLOT_TERMINATE && (t.table == Table::V9 || t.table == Table::V11)) continue;
      // Reports every entry point without rows, not just the first. A new function in a table
      // makes this fail until a group has a row with the same table and slot.
      EXPECT_TRUE(covered().count({t.table, slot}) != 0)
          << tableName(t.table) << " slot " << slot << " has no rows";
    }
  }
}

}  // namespace

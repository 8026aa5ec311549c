// StoreInspector: looks at the local object store behind the plug-in's back,
// with plain libcurl and the store's own account, so tests can check the
// stored form (object names, bodies, metadata headers) and prepare faults
// (an object removed or replaced). One inspector keeps one connection; use it
// from one thread at a time.
#ifndef NIMBULON_TESTS_SUPPORT_STOREINSPECTOR_H
#define NIMBULON_TESTS_SUPPORT_STOREINSPECTOR_H

#include <map>
#include <string>
#include <vector>

namespace nimbtest {

class StoreInspector {
 public:
  // Logs in with the account of StoreEnv::get(); ok() is false when there is
  // no store or the login failed (error() says why, never with the token).
  StoreInspector();
  ~StoreInspector();
  StoreInspector(const StoreInspector&) = delete;
  StoreInspector& operator=(const StoreInspector&) = delete;

  bool ok() const { return !storageUrl_.empty(); }
  const std::string& error() const { return error_; }

  // Every object name of the container that begins with prefix, in the
  // store's order (all pages). Empty for a missing or empty container.
  std::vector<std::string> list(const std::string& container, const std::string& prefix = "");

  // Every container name of the account, in the store's order (all pages).
  std::vector<std::string> containers();

  // The whole object; the HTTP status (0 for a transfer failure).
  long get(const std::string& container, const std::string& object, std::string& body);
  // The object's body, or "<missing: status>" when it cannot be read.
  std::string body(const std::string& container, const std::string& object);
  // The response headers of a HEAD, names in lower case; empty when the
  // object is missing. *status receives the HTTP status when given.
  std::map<std::string, std::string> head(const std::string& container,
                                          const std::string& object, long* status = nullptr);
  // An X-Object-Meta- property ("status", "sizebytes", ...), "" when absent.
  std::string property(const std::string& container, const std::string& object,
                       const std::string& key);

  // PUT of an object body; the HTTP status.
  long put(const std::string& container, const std::string& object, const std::string& body);
  long remove(const std::string& container, const std::string& object);
  // Changes one byte of the object in place in every file of the local
  // Swift store's disks that holds its body (found under the store's srv/
  // directory by content), as a disk that rots would: the store keeps its
  // recorded checksum and size. The number of files changed; 0 when none was
  // found (or the store keeps no plain files, as the gateway does).
  int rotInPlace(const std::string& container, const std::string& object, size_t at = 0);
  // Deletes every object of the container, then the container. True when
  // the container is gone.
  bool removeContainer(const std::string& container);

 private:
  long send(const std::string& method, const std::string& path, const std::string& query,
            const std::string* upload, std::string* body,
            std::map<std::string, std::string>* headers);
  std::string objectPath(const std::string& container, const std::string& object) const;
  std::vector<std::string> listing(const std::string& path, const std::string& prefix);

  void* curl_ = nullptr;  // CURL*, kept for one connection
  std::string caFile_;
  std::string storageUrl_;
  std::string token_;
  std::string error_;
};

}  // namespace nimbtest

#endif

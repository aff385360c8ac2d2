/*
 * Store::open turns a path into an absolute, normalised key and, under one process-wide mutex,
 * returns the cached Store for that key or loads the file and caches a new instance; a failed load
 * is returned without being cached. Each Store guards its in-memory object with its own mutex for
 * get, has, set, erase and snapshot. save serialises under that lock, then does the disk work
 * outside it: a temporary file beside the target, the old file's mode bits copied over, fsync,
 * then rename over the target.
 */
#include "platform/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace tarvex::platform {

namespace fs = std::filesystem;

namespace {

std::mutex g_cache_mutex;
// The map is heap-allocated and never deleted, so it is not destroyed at process exit.
std::map<fs::path, std::shared_ptr<Store>>& cache() {
  static auto* c = new std::map<fs::path, std::shared_ptr<Store>>();
  return *c;
}

std::string errno_text(int e) { return std::strerror(e); }

std::expected<json::Value, std::string> load_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is saved first because the fs::exists call below may change it.
    int e = errno;
    std::error_code ec;
    // Only a clean "does not exist" answer counts as an empty store; an unreadable existing file,
    // or a failed existence check, is reported as an error.
    if (!fs::exists(path, ec) && !ec) return json::Value::object();
    return std::unexpected("cannot read " + path.string() + ": " + errno_text(e));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  // An empty file (for example one created but never written) holds nothing.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return json::Value::object();
  auto v = json::parse(text);
  if (!v) return std::unexpected(path.string() + " is not valid JSON: " + v.error().to_string());
  if (!v->is_object()) return std::unexpected(path.string() + " does not hold a JSON object");
  // Keep one member per key: a repeated key would be ambiguous on the next save.
  json::Value dedup = json::Value::object();
  // set keeps the first position of a key and replaces its value, so the last duplicate wins:
  // {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
  for (auto& m : v->as_object()) dedup.set(m.key, std::move(m.value()));
  return dedup;
}

// Loops over short writes and retries on EINTR. On any other error it returns false and leaves
// errno set for the caller.
bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Store::Store(fs::path path, json::Value data) : path_(std::move(path)), data_(std::move(data)) {}

std::expected<std::shared_ptr<Store>, std::string> Store::open(const fs::path& path) {
  std::error_code ec;
  // Normalising makes "./settings.json" and "x/../settings.json" one key, and so one shared
  // instance. If absolute() fails, the raw path is the key.
  fs::path key = fs::absolute(path, ec).lexically_normal();
  if (ec) key = path;
  // The lock is held across the load, so two first opens of one path cannot both read the file and
  // end up with two instances.
  std::lock_guard lock(g_cache_mutex);
  auto& c = cache();
  if (auto it = c.find(key); it != c.end()) return it->second;
  auto data = load_file(key);
  if (!data) return std::unexpected(data.error());
  auto store = std::make_shared<Store>(key, std::move(*data));
  c.emplace(key, store);
  return store;
}

void Store::forget_all() {
  std::lock_guard lock(g_cache_mutex);
  cache().clear();
}

std::optional<json::Value> Store::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  if (const json::Value* v = data_.find(key)) return *v;
  return std::nullopt;
}

bool Store::has(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return data_.contains(key);
}

void Store::set(std::string_view key, json::Value value) {
  std::lock_guard lock(mutex_);
  data_.set(key, std::move(value));
}

bool Store::erase(std::string_view key) {
  std::lock_guard lock(mutex_);
  return data_.erase(key);
}

json::Value Store::snapshot() const {
  std::lock_guard lock(mutex_);
  return data_;
}

std::expected<void, std::string> Store::save() const {
  // Only the serialisation holds the store's lock. Two concurrent saves each use their own
  // temporary file, and the later rename wins.
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = json::write(data_);
  }
  std::error_code ec;
  fs::path dir = path_.parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
  }
  // The temporary file is in the target's own folder so that the rename stays on one filesystem
  // and replaces the file in one step. "/d/settings.json" gives "/d/.settings.json.XXXXXX".
  std::string tmpl = (dir / ("." + path_.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return std::unexpected("cannot write " + path_.string() + ": " + errno_text(errno));
  // mkstemp makes the file private (0600); a file being replaced keeps the
  // permissions it had.
  struct stat st {};
  // The mask keeps the permission, setuid, setgid and sticky bits. When stat fails, for example on
  // the first save, the file stays at mkstemp's mode.
  if (::stat(path_.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  // errno is captured before close, which may overwrite it.
  int e = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmpl.c_str());
    return std::unexpected("cannot write " + path_.string() + ": " + errno_text(e));
  }
  // On a failed rename the temporary file is removed and the old file is left as it was.
  if (::rename(tmpl.c_str(), path_.c_str()) != 0) {
    e = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected("cannot write " + path_.string() + ": " + errno_text(e));
  }
  return {};
}

}  // namespace tarvex::platform

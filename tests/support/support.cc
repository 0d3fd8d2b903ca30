#include "support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace qel::test {

namespace {

// An empty TEST_TMPDIR counts as unset and falls back to the built-in directory.
std::string tempRoot() {
  const char *root = getenv("TEST_TMPDIR");
  if (root != nullptr && *root != '\0') return root;
  return QEL_TEST_TMPDIR;
}

// Returns 0 even if the removal failed, since any other value would stop the nftw walk and leave
// the rest of the tree behind.
int removeEntry(const char *path, const struct stat *, int, struct FTW *) {
  remove(path);
  return 0;
}

// The first folder on the way to path, path itself included, that other
// users may not enter; "" when there is none.
std::string firstClosedFolder(const std::string &path) {
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string folder = path.substr(0, end);
    struct stat st;
    if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IXOTH) == 0) return folder;
    if (end == std::string::npos) return "";
  }
}

// Covers folder with an empty tmpfs, mode 0755, and binds its entries back
// into it (symbolic links copied): the same paths, now open to every user.
bool openUp(const std::string &folder) {
  int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  DIR *d = opendir(folder.c_str());
  if (fd < 0 || d == nullptr) return false;
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  bool ok = mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=0755") == 0;
  for (const std::string &name : names) {
    std::string target = folder + "/" + name, source = "/proc/self/fd/" + std::to_string(fd) + "/" + name;
    struct stat st;
    if (!ok || fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char link[PATH_MAX];
      ssize_t n = readlinkat(fd, name.c_str(), link, sizeof link - 1);
      ok = n >= 0 && symlink(std::string(link, static_cast<size_t>(n)).c_str(), target.c_str()) == 0;
    } else if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
      int made = S_ISDIR(st.st_mode) ? mkdir(target.c_str(), 0755)
                                     : close(open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ok = made == 0 && mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    }
  }
  close(fd);
  return ok;
}

// The tests that act as a second user need it to reach their files, and the
// source and build trees (a test's method library, say). Where the tests run
// as root from a tree in a folder only root may enter (a checkout in mktemp
// -d or a 0700 home), each test program opens the way for itself at start,
// before any thread: in a mount namespace of its own, each such folder is
// covered by one every user may enter, holding the same entries. The paths
// stay as they are and nothing outside the program sees a change.
bool openWayToTrees() {
  if (geteuid() != 0) return true;
  std::vector<std::string> trees;
  for (const std::string &tree : {tempRoot(), std::string(QEL_TEST_SOURCE_DIR), std::string(QEL_TEST_BINARY_DIR)}) {
    mkdir(tree.c_str(), 0755);
    char real[PATH_MAX];
    if (realpath(tree.c_str(), real) != nullptr) trees.push_back(real);
  }
  bool entered = false;
  for (const std::string &tree : trees) {
    int rounds = 0;
    for (std::string closed = firstClosedFolder(tree); !closed.empty(); closed = firstClosedFolder(tree)) {
      if (++rounds > 64) return false;
      if (!entered && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
        return false;
      entered = true;
      if (!openUp(closed)) return false;
    }
  }
  return true;
}

[[maybe_unused]] const bool kWayToTreesOpen = [] {
  bool open = openWayToTrees();
  if (!open) fprintf(stderr, "note: the test trees could not be opened to other users: %s\n", strerror(errno));
  return open;
}();

}  // namespace

TempDir::TempDir() {
  std::string root = tempRoot();
  // The result is ignored because the root usually exists already; if it is unusable, mkdtemp
  // below fails and throws.
  mkdir(root.c_str(), 0755);
  std::string templ = root + "/qel-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + root);
  path_ = templ;
}

// FTW_DEPTH visits a directory after its contents, so it is empty when removed; FTW_PHYS removes
// symlinks themselves instead of walking into their targets.
TempDir::~TempDir() { nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

std::string TempDir::write(const std::string &name, const std::string &content, int mode) const {
  std::string p = file(name);
  // Unlinking first creates a new inode, so a symlink of that name is not written through and a
  // reader holding the old file keeps its content.
  unlink(p.c_str());
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + p);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t w = ::write(fd, content.data() + off, content.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  // open cuts the mode by the umask (0666 becomes 0644 under 022); fchmod sets it exactly.
  fchmod(fd, static_cast<mode_t>(mode));
  close(fd);
  return p;
}

std::vector<std::string> entriesOf(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> wordsOf(const std::string &text) {
  std::vector<std::string> words;
  for (size_t at = 0; at < text.size();) {
    // Runs of spaces give no empty words: in "a  b" the second space yields end == at and is
    // skipped, and the last word ends at text.size().
    size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

std::string readWholeFile(const std::string &path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t r;
  while ((r = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
  close(fd);
  return out;
}

std::string replaceAll(std::string text, const std::string &from, const std::string &to) {
  // The search resumes behind the inserted text, so replacing "a" with "aa" ends.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string gunzipFile(const std::string &path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "<unreadable>";
  std::string out;
  char buf[65536];
  int r;
  while ((r = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
  bool ok = r == 0;
  // gzclose reports a stream cut off in the middle, which gzread may not; partial output is then
  // dropped.
  if (gzclose(gz) != Z_OK) ok = false;
  return ok ? out : "<unreadable>";
}

bool contains(const std::string &haystack, const std::string &needle) {
  return haystack.find(needle) != std::string::npos;
}

bool fileExists(const std::string &path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

int openDescriptorCount() {
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (struct dirent *e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  // The directory's own descriptor was listed too.
  return n - 1;
}

FdCapture::FdCapture(int fd) : fd_(fd) {
  fflush(nullptr);
  saved_ = dup(fd_);
  int f = open(dir_.file("capture").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(f, fd_);
  close(f);
}

FdCapture::~FdCapture() {
  // Text still buffered belongs to the capture, so it is flushed before the old descriptor
  // returns.
  fflush(nullptr);
  dup2(saved_, fd_);
  close(saved_);
}

std::string FdCapture::text() const {
  fflush(nullptr);
  return readWholeFile(dir_.file("capture"));
}

pid_t startInChild(const std::function<int()> &body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = body();
    fflush(nullptr);
    // _exit skips the exit handlers and static destructors inherited from the parent, and stdio
    // flushing too, hence the fflush before it.
    _exit(rc);
  }
  return pid;
}

// Gives the exit status, 128 plus the signal number for a killed child (SIGKILL, 9, gives 137), or
// -1 for a failed fork, a wait error or a timeout, after which the child is killed and reaped.
int waitForChild(pid_t pid, int timeoutSeconds) {
  if (pid < 0) return -1;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0 && errno != EINTR) return -1;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= timeoutSeconds) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    struct timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

int runInChild(const std::function<int()> &body, int timeoutSeconds) {
  return waitForChild(startInChild(body), timeoutSeconds);
}

// Starts every child before waiting for the first, so they overlap. Statuses keep the order of
// bodies, and each timeout counts from the start of that child's own wait.
std::vector<int> runTogether(const std::vector<std::function<int()>> &bodies, int timeoutSeconds) {
  std::vector<pid_t> pids;
  for (const auto &body : bodies) pids.push_back(startInChild(body));
  std::vector<int> statuses;
  for (pid_t pid : pids) statuses.push_back(waitForChild(pid, timeoutSeconds));
  return statuses;
}

bool enterPrivateTmp() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  // Without private propagation the tmpfs mounted below could spread to the namespace this process
  // came from.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // A checkout or test directory below /tmp must not vanish under the new
  // one: the entries of /tmp that hold them are bound back into it, opened
  // here, in the new namespace, before the tmpfs hides them.
  char tmp[PATH_MAX];
  if (realpath("/tmp", tmp) == nullptr) return false;
  const std::string below = std::string(tmp) + "/";
  std::vector<std::string> names;
  std::vector<int> kept;
  for (const std::string &tree : {tempRoot(), std::string(QEL_TEST_SOURCE_DIR), std::string(QEL_TEST_BINARY_DIR)}) {
    char real[PATH_MAX];
    if (realpath(tree.c_str(), real) == nullptr || strncmp(real, below.c_str(), below.size()) != 0) continue;
    std::string name(real + below.size());
    // Keeps only the entry directly under /tmp: /tmp/work/build gives "work", and a second tree
    // below it is not bound twice.
    name = name.substr(0, name.find('/'));
    bool known = false;
    for (const std::string &n : names) known = known || n == name;
    if (known) continue;
    int fd = open((below + name).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    names.push_back(name);
    kept.push_back(fd);
  }
  bool ok = mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    // The path /proc/self/fd/N still reaches the directory that the tmpfs now hides by name.
    std::string target = "/tmp/" + names[i], source = "/proc/self/fd/" + std::to_string(kept[i]);
    // After a failure the remaining binds are skipped, but the loop goes on to close each
    // descriptor.
    ok = ok && mkdir(target.c_str(), 0700) == 0 &&
         mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    close(kept[i]);
  }
  return ok;
}

}  // namespace qel::test

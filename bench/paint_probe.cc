// Starts a program on the X display, waits until the screen shows the page's mark colour
// somewhere in one rectangle, then reports how long that took and the proportional memory (PSS)
// of the program's whole process tree once it has settled. Usage:
//   paint_probe X Y WIDTH HEIGHT RRGGBB SETTLE_MS -- PROGRAM ARGS...
// Prints "painted_ms=N pss_kib=N processes=N", or exits 1 when the page never showed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Maps every pid under /proc to its parent pid from its stat file. The command name in parentheses
// may itself hold spaces or ')', so parsing starts after the last ')': for "123 (a) b) S 45 ..."
// the text after ") " is "S 45 ...", giving state S and parent 45. A process gone before its read
// yields empty text and is skipped.
std::map<pid_t, pid_t> parent_of_all() {
  std::map<pid_t, pid_t> parents;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return parents;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Entries whose names are not wholly digits, such as "self", are not processes.
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    parents[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
  }
  closedir(proc);
  return parents;
}

// Repeats passes over one snapshot until none adds a pid, so a grandchild listed before its parent
// still joins on a later pass. A process whose parent left and was adopted elsewhere falls outside
// the tree.
std::set<pid_t> tree_of(pid_t root) {
  std::map<pid_t, pid_t> parents = parent_of_all();
  std::set<pid_t> tree{root};
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& [pid, ppid] : parents) {
      if (tree.count(ppid) != 0 && tree.insert(pid).second) grew = true;
    }
  }
  return tree;
}

// Returns the Pss figure in KiB from the rollup, or 0 when the file cannot be read, for instance
// because the process has exited.
long pss_kib(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // At least one program word must follow the "--" in argv[7].
  if (argc < 9 || std::string(argv[7]) != "--") {
    std::fprintf(stderr, "usage: %s X Y WIDTH HEIGHT RRGGBB SETTLE_MS -- PROGRAM ARGS...\n", argv[0]);
    return 2;
  }
  const int x = std::atoi(argv[1]);
  const int y = std::atoi(argv[2]);
  const unsigned width = static_cast<unsigned>(std::atoi(argv[3]));
  const unsigned height = static_cast<unsigned>(std::atoi(argv[4]));
  // The hex colour is compared with the low 24 bits of each pixel, so "ff0000" matches pure red
  // whatever the top byte holds.
  const unsigned long want = std::strtoul(argv[5], nullptr, 16);
  const int settle_ms = std::atoi(argv[6]);
  if (width == 0 || height == 0) {
    std::fprintf(stderr, "the rectangle is empty\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  Window root = DefaultRootWindow(display);

  // The clock starts before the fork, so the figure includes the program's own start-up.
  const auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    // The child leads a new process group, so the later kill(-child) reaches every descendant that
    // stays in it.
    setpgid(0, 0);
    execvp(argv[8], argv + 8);
    // If exec fails, the child exits at once; the poll loop then sees it gone and the probe
    // reports that the page never showed.
    _exit(127);
  }
  const auto limit = start + std::chrono::seconds(60);
  bool painted = false;
  // Polls about every 2 ms for up to 60 s; the loop also ends early when the program exits.
  while (std::chrono::steady_clock::now() < limit) {
    XImage* image = XGetImage(display, root, x, y, width, height, AllPlanes, ZPixmap);
    if (image != nullptr) {
      for (unsigned row = 0; row < height && !painted; ++row) {
        for (unsigned column = 0; column < width && !painted; ++column) {
          // Scanning stops at the first pixel of the wanted colour.
          painted = (XGetPixel(image, static_cast<int>(column), static_cast<int>(row)) & 0xffffff) == want;
        }
      }
      XDestroyImage(image);
      if (painted) break;
    }
    if (waitpid(child, nullptr, WNOHANG) == child) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double painted_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  long total = 0;
  size_t processes = 0;
  if (painted) {
    // Memory is summed only after the settle time, so start-up peaks that are already released are
    // not counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    for (pid_t pid : tree_of(child)) {
      total += pss_kib(pid);
      ++processes;
    }
  }
  // The web processes leave with their parent; the group signal catches any straggler.
  kill(child, SIGTERM);
  // Gives the program up to 100 × 50 ms = 5 s to leave after SIGTERM.
  for (int i = 0; i < 100 && waitpid(child, nullptr, WNOHANG) != child; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The group kill catches descendants still in the group, the direct kill the child itself, and
  // the blocking wait reaps it.
  kill(-child, SIGKILL);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  XCloseDisplay(display);
  if (!painted) {
    std::fprintf(stderr, "the page never showed\n");
    return 1;
  }
  std::printf("painted_ms=%.0f pss_kib=%ld processes=%zu\n", painted_ms, total, processes);
  return 0;
}

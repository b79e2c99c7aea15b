// How long the save finder's walk takes: makes a tree of save-like files (default 200,000, in
// folders of 100 two levels deep) under a scratch folder, then takes the snapshot a play session
// takes before launch and after exit, warm (the folder entries cached, as right after a game
// ran) and, when the system lets us drop its caches (as root), cold.
//   quillfen-finder-bench [FILES] [SCRATCH]   (default 200000, a new folder under /tmp)
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/save_finder.hpp"

namespace fs = std::filesystem;

namespace {

void make_tree(const fs::path& root, std::size_t files) {
  for (std::size_t i = 0; i < files; ++i) {
    fs::path folder =
        root / ("game" + std::to_string(i / 10000)) / ("slot" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(folder);
    int fd = ::open((folder / ("file" + std::to_string(i) + ".sav")).c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)::write(fd, "save", 4);
      ::close(fd);
    }
  }
}

bool drop_caches() {
  ::sync();
  std::ofstream drop("/proc/sys/vm/drop_caches");
  drop << "3\n";
  drop.flush();
  return drop.good();
}

double timed_snapshot(const quillfen::WatchPlaces& places, std::size_t& counted) {
  std::atomic<bool> stop{false};
  auto start = std::chrono::steady_clock::now();
  quillfen::Snapshot snapshot = quillfen::take_snapshot(places, stop);
  counted = snapshot.size();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(const char* what, double seconds, std::size_t files) {
  std::printf("%-5s %zu files in %.3f s: %.0f files/s\n", what, files, seconds,
              static_cast<double>(files) / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  std::string scratch_template = (fs::temp_directory_path() / "quillfen-finder-XXXXXX").string();
  fs::path scratch = argc > 2 ? fs::path(argv[2]) : fs::path(::mkdtemp(scratch_template.data()));
  make_tree(scratch / "data", files);
  quillfen::WatchPlaces places;
  places.roots = {fs::canonical(scratch / "data")};
  std::size_t counted = 0;
  timed_snapshot(places, counted);  // the first walk after writing warms nothing more
  double best = 1e9;
  for (int i = 0; i < 3; ++i) best = std::min(best, timed_snapshot(places, counted));
  report("warm", best, counted);
  if (drop_caches()) {
    report("cold", timed_snapshot(places, counted), counted);
  } else {
    std::printf("cold  not measured: the caches cannot be dropped here (needs root)\n");
  }
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) std::printf("load average %.2f\n", load[0]);
  if (argc <= 2) fs::remove_all(scratch);
  return 0;
}

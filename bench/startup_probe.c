/* Starts a program and watches its window on the X display: when the window titled TITLE maps,
 * and when a region of it (the side bar) is drawn for good. It samples the region every
 * millisecond or two with XGetImage and keeps a hash per sample; "drawn" is the first sample of
 * the region's final look (after SETTLE_MS nothing changes any more), so late redraws and
 * animations count, and no knowledge of the page is needed.
 *
 *   startup_probe TITLE X Y W H SETTLE_MS PROGRAM [ARGS...]
 *
 * Prints one line: "map_ms=… first_paint_ms=… usable_ms=…", each since the program was started
 * (first_paint: the region's first change after the map); with STARTUP_PROBE_CHANGES set, also
 * every change on standard error. Ends the program with SIGTERM. */
#define _POSIX_C_SOURCE 200809L
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void pause_ms(double ms) {
  struct timespec t = {0, (long)(ms * 1e6)};
  nanosleep(&t, NULL);
}

/* The viewable top-level window named `title`, or 0. */
static Window find_window(Display* display, const char* title) {
  Window root_return, parent, *children = NULL;
  unsigned count = 0;
  Window found = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
    return 0;
  }
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = NULL;
    XWindowAttributes attributes;
    if (XFetchName(display, children[i], &name) && name && strcmp(name, title) == 0 &&
        XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.map_state == IsViewable) {
      found = children[i];
    }
    if (name) XFree(name);
  }
  if (children) XFree(children);
  return found;
}

/* With STARTUP_PROBE_SHOTS=DIR, each new look of the region is kept as DIR/<ms>.ppm. */
static void keep_shot(XImage* image, double at_ms) {
  const char* folder = getenv("STARTUP_PROBE_SHOTS");
  if (!folder || image->bits_per_pixel != 32) return;
  char name[4096];
  snprintf(name, sizeof name, "%s/%05.0f.ppm", folder, at_ms);
  FILE* file = fopen(name, "wb");
  if (!file) return;
  fprintf(file, "P6\n%d %d\n255\n", image->width, image->height);
  for (int row = 0; row < image->height; ++row) {
    for (int col = 0; col < image->width; ++col) {
      unsigned long pixel = XGetPixel(image, col, row);
      unsigned char rgb[3] = {(unsigned char)(pixel >> 16), (unsigned char)(pixel >> 8),
                              (unsigned char)pixel};
      fwrite(rgb, 1, 3, file);
    }
  }
  fclose(file);
}

static uint64_t last_hash = 0;

static uint64_t region_hash(Display* display, Window window, int x, int y, int w, int h,
                            double at_ms) {
  XImage* image = XGetImage(display, window, x, y, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
  if (!image) return 0;
  uint64_t hash = 1469598103934665603ull;
  for (int row = 0; row < h; ++row) {
    const unsigned char* bytes = (const unsigned char*)image->data + row * image->bytes_per_line;
    for (int i = 0; i < w * image->bits_per_pixel / 8; ++i) {
      hash = (hash ^ bytes[i]) * 1099511628211ull;
    }
  }
  if (hash != last_hash) keep_shot(image, at_ms);
  last_hash = hash;
  XDestroyImage(image);
  return hash;
}

static int ignore_errors(Display* display, XErrorEvent* event) {
  (void)display;
  (void)event;
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 8) {
    fprintf(stderr, "usage: startup_probe TITLE X Y W H SETTLE_MS PROGRAM [ARGS...]\n");
    return 2;
  }
  const char* title = argv[1];
  int x = atoi(argv[2]), y = atoi(argv[3]), w = atoi(argv[4]), h = atoi(argv[5]);
  double settle = atof(argv[6]);
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "startup_probe: no display\n");
    return 1;
  }
  /* The window may go away between finding and reading it. */
  XSetErrorHandler(ignore_errors);

  double started = now_ms();
  struct timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  const double started_wall = wall.tv_sec * 1e3 + wall.tv_nsec / 1e6;
  pid_t child = fork();
  if (child == 0) {
    execvp(argv[7], argv + 7);
    _exit(127);
  }
  Window window = 0;
  while (!(window = find_window(display, title))) {
    if (now_ms() - started > 60000 || waitpid(child, NULL, WNOHANG) == child) {
      fprintf(stderr, "startup_probe: no window titled %s\n", title);
      kill(child, SIGTERM);
      return 1;
    }
    pause_ms(1);
  }
  double mapped = now_ms();

  enum { kMaxSamples = 1 << 16 };
  static double times[kMaxSamples];
  static uint64_t hashes[kMaxSamples];
  int samples = 0;
  while (samples < kMaxSamples) {
    double t = now_ms();
    if (t - mapped > settle) break;
    times[samples] = t;
    hashes[samples] = region_hash(display, window, x, y, w, h, t - started);
    ++samples;
    pause_ms(1);
  }
  kill(child, SIGTERM);
  waitpid(child, NULL, 0);
  if (samples < 2) return 1;

  int first_change = -1, last_change = 0;
  const int verbose = getenv("STARTUP_PROBE_CHANGES") != NULL;
  /* The wall clock at the start, to line up the moments that the program or the page log. */
  if (verbose) {
    fprintf(stderr, "started at %.1f ms since the epoch, mapped at %.0f ms\n", started_wall,
            mapped - started);
  }
  for (int i = 1; i < samples; ++i) {
    if (hashes[i] == hashes[i - 1]) continue;
    /* Every change, to see what the page does in between. */
    if (verbose) fprintf(stderr, "change at %.0f ms\n", times[i] - started);
    if (first_change < 0) first_change = i;
    last_change = i;
  }
  /* A look that had not lasted a second by the end may not be the final one: the machine was
   * too slow for SETTLE_MS, and the figure would be wrong. */
  if (times[samples - 1] - times[last_change] < 1000 || last_change == 0) {
    fprintf(stderr, "startup_probe: the region did not settle within %.0f ms\n", settle);
    return 3;
  }
  printf("map_ms=%.0f first_paint_ms=%.0f usable_ms=%.0f samples=%d\n", mapped - started,
         (first_change < 0 ? mapped : times[first_change]) - started, times[last_change] - started,
         samples);
  return 0;
}

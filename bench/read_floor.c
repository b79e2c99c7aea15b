/* The floor under packing a set of saves again on this machine: what any backup that must read
 * every file to know it unchanged cannot avoid, and nothing else. One thread lists the folders
 * (every entry stat'ed, as a size and time are needed to pick the files worth hashing) while one
 * thread per core opens, reads whole, stats and closes each file listed so far; beside them, a
 * file of the new archive's size is written and flushed. No hashing, no archive format, no record.
 *
 *   read_floor FOLDER ARCHIVE_BYTES OUTPUT */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define PIECE (1 << 20)
#define MAX_FILES (1 << 22)

static char* paths[MAX_FILES];
static long count;       /* paths[0, count) are listed */
static long listed;      /* paths[0, listed) are handed to the readers, in batches */
static int listing_done; /* set once the walk is over */
static long taken;       /* paths[0, taken) are taken by a reader */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t more = PTHREAD_COND_INITIALIZER;

static void hand_over(int done) {
  pthread_mutex_lock(&lock);
  listed = count;
  listing_done = done;
  pthread_cond_broadcast(&more);
  pthread_mutex_unlock(&lock);
}

static void list(const char* folder) {
  DIR* dir = opendir(folder);
  if (dir == NULL) return;
  struct dirent* item;
  while ((item = readdir(dir)) != NULL) {
    if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0) continue;
    struct stat st;
    if (fstatat(dirfd(dir), item->d_name, &st, 0) != 0) continue;
    char* path;
    if (asprintf(&path, "%s/%s", folder, item->d_name) < 0) exit(1);
    if (S_ISDIR(st.st_mode)) {
      list(path);
      free(path);
    } else if (S_ISREG(st.st_mode)) {
      if (count == MAX_FILES) exit(1);
      paths[count++] = path;
      if (count % 64 == 0) hand_over(0);
    }
  }
  closedir(dir);
}

static void* lister(void* folder) {
  list(folder);
  hand_over(1);
  return NULL;
}

static void* reader(void* unused) {
  (void)unused;
  char* buffer = malloc(PIECE);
  if (buffer == NULL) exit(1);
  for (;;) {
    pthread_mutex_lock(&lock);
    while (taken == listed && !listing_done) pthread_cond_wait(&more, &lock);
    if (taken == listed) {
      pthread_mutex_unlock(&lock);
      break;
    }
    long at = taken++;
    pthread_mutex_unlock(&lock);
    int fd = open(paths[at], O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    while (read(fd, buffer, PIECE) > 0) {
    }
    struct stat st;
    fstat(fd, &st);
    close(fd);
  }
  free(buffer);
  return NULL;
}

struct output {
  const char* path;
  long long bytes;
};

static void* writer(void* arg) {
  const struct output* out = arg;
  char* buffer = calloc(1, PIECE);
  int fd = open(out->path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (buffer == NULL || fd < 0) exit(1);
  for (long long left = out->bytes; left > 0; left -= PIECE) {
    if (write(fd, buffer, left < PIECE ? (size_t)left : PIECE) < 0) exit(1);
  }
  if (fsync(fd) != 0 || close(fd) != 0) exit(1);
  free(buffer);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s FOLDER ARCHIVE_BYTES OUTPUT\n", argv[0]);
    return 2;
  }
  struct output out = {argv[3], atoll(argv[2])};
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  if (cores < 1) cores = 1;
  pthread_t threads[64];
  int started = 0;
  pthread_create(&threads[started++], NULL, lister, argv[1]);
  pthread_create(&threads[started++], NULL, writer, &out);
  for (long i = 0; i < cores && started < 64; ++i) {
    pthread_create(&threads[started++], NULL, reader, NULL);
  }
  for (int i = 0; i < started; ++i) pthread_join(threads[i], NULL);
  return 0;
}

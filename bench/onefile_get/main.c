/* The floor of a download into one file: J ranged GETs at once, one thread
 * each, every one writing its range with pwrite at the range's offsets into
 * the one destination file, 1 MiB at a time. Nothing else: no listing, no
 * checkpoint, no check of what arrived beyond its length. The requests are
 * signed by the caller (bench/peers): the headers given hold for every range,
 * since a V2 signature does not cover the Range header.
 *
 *   onefile_get [-r first|during] [-1] FILE SIZE J URL [HEADER ...]
 *
 * FILE is created (or cut to nothing) and receives SIZE bytes in J ranges of
 * one length (the last may be shorter). Exits 0 when every range arrived
 * whole with status 206, else 1 with a line on stderr.
 *
 * The options give the client the shapes a full client may take, to tell
 * what each costs on its own: `-r first` reserves the file's room
 * (fallocate) before any request goes out, `-r during` while the requests
 * go out, the writes waiting for its end; `-1` writes one piece at a time
 * (a lock around every pwrite) instead of letting the kernel take turns. */
#define _GNU_SOURCE
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kPiece = 1 << 20 };

/* The shapes the options give (set before any thread starts). */
static int reserve_first = 0;  /* -r first */
static int reserve_during = 0; /* -r during: the writes wait for `reserved` */
static int one_writer = 0;     /* -1 */
static pthread_mutex_t reserve_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t reserve_done = PTHREAD_COND_INITIALIZER;
static int reserved = 0;
static pthread_mutex_t write_mu = PTHREAD_MUTEX_INITIALIZER;

struct range {
  const char* url;
  struct curl_slist* headers;
  int fd;
  int64_t first, last; /* bytes of the range, both included */
  int64_t at;          /* where the next byte goes */
  char* piece;         /* what arrived and is not written yet */
  size_t held;
  int failed;
  char error[CURL_ERROR_SIZE + 128];
};

/* pwrite of the whole piece at its offset. */
static int write_piece(struct range* r) {
  size_t done = 0;
  while (done < r->held) {
    const ssize_t n = pwrite(r->fd, r->piece + done, r->held - done, r->at + (int64_t)done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      snprintf(r->error, sizeof r->error, "pwrite: %s", strerror(errno));
      return -1;
    }
    done += (size_t)n;
  }
  return 0;
}

static int flush_piece(struct range* r) {
  if (reserve_during) {
    pthread_mutex_lock(&reserve_mu);
    while (!reserved) pthread_cond_wait(&reserve_done, &reserve_mu);
    pthread_mutex_unlock(&reserve_mu);
  }
  if (one_writer) pthread_mutex_lock(&write_mu);
  const int rc = write_piece(r);
  if (one_writer) pthread_mutex_unlock(&write_mu);
  if (rc != 0) return rc;
  r->at += (int64_t)r->held;
  r->held = 0;
  return 0;
}

static size_t on_body(char* data, size_t size, size_t n, void* user) {
  struct range* r = user;
  size_t len = size * n;
  const size_t whole = len;
  if (r->at + (int64_t)r->held + (int64_t)len > r->last + 1) {
    snprintf(r->error, sizeof r->error, "the reply runs past the range");
    return 0;
  }
  while (len > 0) {
    const size_t take = len < kPiece - r->held ? len : kPiece - r->held;
    memcpy(r->piece + r->held, data, take);
    r->held += take;
    data += take;
    len -= take;
    if (r->held == kPiece && flush_piece(r) != 0) return 0;
  }
  return whole;
}

static void* fetch(void* arg) {
  struct range* r = arg;
  char range[64];
  snprintf(range, sizeof range, "%" PRId64 "-%" PRId64, r->first, r->last);
  char curl_error[CURL_ERROR_SIZE] = "";
  CURL* easy = curl_easy_init();
  r->piece = malloc(kPiece);
  if (!easy || !r->piece) {
    snprintf(r->error, sizeof r->error, "out of memory");
    r->failed = 1;
    curl_easy_cleanup(easy);
    return NULL;
  }
  curl_easy_setopt(easy, CURLOPT_URL, r->url);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, r->headers);
  curl_easy_setopt(easy, CURLOPT_RANGE, range);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, r);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, curl_error);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  const CURLcode code = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_OK && flush_piece(r) != 0) {
    r->failed = 1;
  } else if (code != CURLE_OK) {
    if (!r->error[0])
      snprintf(r->error, sizeof r->error, "%s", curl_error[0] ? curl_error : curl_easy_strerror(code));
    r->failed = 1;
  } else if (status != 206 || r->at != r->last + 1) {
    snprintf(r->error, sizeof r->error, "status %ld, %" PRId64 " of %" PRId64 " bytes", status,
             r->at - r->first, r->last + 1 - r->first);
    r->failed = 1;
  }
  free(r->piece);
  curl_easy_cleanup(easy);
  return NULL;
}

static int usage(void) {
  fprintf(stderr, "usage: onefile_get [-r first|during] [-1] FILE SIZE J URL [HEADER ...]\n");
  return 2;
}

int main(int argc, char** argv) {
  int at = 1;
  for (; at < argc && argv[at][0] == '-'; ++at) {
    if (strcmp(argv[at], "-1") == 0) {
      one_writer = 1;
    } else if (strcmp(argv[at], "-r") == 0 && at + 1 < argc && strcmp(argv[at + 1], "first") == 0) {
      reserve_first = 1;
      ++at;
    } else if (strcmp(argv[at], "-r") == 0 && at + 1 < argc && strcmp(argv[at + 1], "during") == 0) {
      reserve_during = 1;
      ++at;
    } else {
      return usage();
    }
  }
  argc -= at - 1;
  argv += at - 1;
  if (argc < 5) return usage();
  const int64_t size = strtoll(argv[2], NULL, 10);
  const int jobs = atoi(argv[3]);
  if (size <= 0 || jobs <= 0) {
    fprintf(stderr, "onefile_get: SIZE and J must be above 0\n");
    return 2;
  }
  const int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    fprintf(stderr, "onefile_get: open %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  if (reserve_first && fallocate(fd, 0, 0, size) != 0) {
    fprintf(stderr, "onefile_get: fallocate %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  struct curl_slist* headers = curl_slist_append(NULL, "Expect:");
  for (int i = 5; i < argc; ++i) headers = curl_slist_append(headers, argv[i]);
  const int64_t step = (size + jobs - 1) / jobs;
  struct range* ranges = calloc((size_t)jobs, sizeof *ranges);
  pthread_t* threads = calloc((size_t)jobs, sizeof *threads);
  int n = 0;
  for (int64_t first = 0; first < size; first += step, ++n) {
    struct range* r = &ranges[n];
    r->url = argv[4];
    r->headers = headers;
    r->fd = fd;
    r->first = r->at = first;
    r->last = (first + step < size ? first + step : size) - 1;
    if (pthread_create(&threads[n], NULL, fetch, r) != 0) {
      fprintf(stderr, "onefile_get: cannot start a thread\n");
      return 1;
    }
  }
  int failed = 0;
  if (reserve_during) {
    const int code = fallocate(fd, 0, 0, size) == 0 ? 0 : errno;
    pthread_mutex_lock(&reserve_mu);
    reserved = 1;
    pthread_cond_broadcast(&reserve_done);
    pthread_mutex_unlock(&reserve_mu);
    if (code != 0) {
      fprintf(stderr, "onefile_get: fallocate %s: %s\n", argv[1], strerror(code));
      failed = 1;
    }
  }
  for (int i = 0; i < n; ++i) {
    pthread_join(threads[i], NULL);
    if (ranges[i].failed) {
      fprintf(stderr, "onefile_get: range %" PRId64 "-%" PRId64 ": %s\n", ranges[i].first, ranges[i].last,
              ranges[i].error);
      failed = 1;
    }
  }
  if (close(fd) != 0) {
    fprintf(stderr, "onefile_get: close %s: %s\n", argv[1], strerror(errno));
    failed = 1;
  }
  curl_slist_free_all(headers);
  curl_global_cleanup();
  free(ranges);
  free(threads);
  return failed;
}

/* The reference reader of the end-to-end scrape benchmark: the least work a scrape can do.
 *
 * Each iteration makes the kernel reads and statfs calls that one scrape of tessellor makes,
 * in the same order and with the same calls (the same open, read, getdents and statfs calls
 * on the same paths, the same buffer reuse), parses what it reads just enough to write the
 * same samples, and writes them as text exposition lines into a buffer in memory. There is no
 * HTTP, no check of the samples, no sorting of families, no HELP or TYPE lines, and no
 * compression.
 *
 * Usage: floor_reader [--seconds S] [--min-iterations N] [--iterations N] [--gate] [--print]
 *   --seconds S         run until the process has used S seconds of CPU (default 1)
 *   --min-iterations N  but at least N iterations (default 5)
 *   --iterations N      exactly N iterations (overrides the two above)
 *   --gate              after the warm-up iteration, wait for one byte on standard input
 *                       (lets a tracer attach before the measured iterations)
 *   --step              after the warm-up iteration, run one iteration per byte read on
 *                       standard input, answering each with one byte on standard output,
 *                       until end of input (lets a caller time single iterations)
 *   --print             write the exposition of the last iteration to standard error
 *   --idle-threads N    start N threads that only sleep, so that the process is multi-threaded
 *                       like the daemon (the kernel takes a slower path for a file table
 *                       shared by several threads): an experiment, not part of the floor
 *   --skip-mount PATH   make no statfs call on mount point PATH (for a mount point whose
 *                       statfs never returns: the daemon stops calling it after the first
 *                       call timed out; may be repeated)
 *
 * Prints one line: iterations=N cpu_us=U user_us=U sys_us=U wall_us=W samples=S bytes=B
 * (CPU and wall time of the measured iterations only; the first, warm-up iteration, which
 * sizes the buffers, is not counted). */

#define _GNU_SOURCE
#include "floor.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

/* ---- buffers ---------------------------------------------------------------------------- */

void buf_reserve(Buf* b, size_t cap) {
  if (b->cap >= cap) return;
  size_t n = b->cap ? b->cap : 64;
  while (n < cap) n *= 2;
  char* p = realloc(b->data, n);
  if (p == NULL) {
    fputs("floor_reader: out of memory\n", stderr);
    exit(1);
  }
  b->data = p;
  b->cap = n;
}

void buf_put(Buf* b, const char* s, size_t n) {
  if (b->len + n > b->cap) buf_reserve(b, b->len + n);
  memcpy(b->data + b->len, s, n);
  b->len += n;
}

int read_all(int fd, Buf* b) {
  b->len = 0;
  if (b->cap < 4096) buf_reserve(b, 4096);
  for (;;) {
    if (b->len == b->cap) buf_reserve(b, b->cap * 2);
    ssize_t n = read(fd, b->data + b->len, b->cap - b->len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return 0;
    b->len += (size_t)n;
  }
}

int read_file(const char* path, Buf* b) {
  b->len = 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int r = read_all(fd, b);
  close(fd);
  return r;
}

int read_attribute_at(int dir, const char* path, Buf* b, size_t max) {
  b->len = 0;
  int fd = openat(dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  buf_reserve(b, max);
  ssize_t n;
  do {
    n = read(fd, b->data, max);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0) return -1;
  b->len = (size_t)n;
  return 0;
}

int read_attribute(const char* path, Buf* b, size_t max) {
  return read_attribute_at(AT_FDCWD, path, b, max);
}

Str trim(Str s) {
  while (s.n > 0 && is_space(s.p[0])) s.p++, s.n--;
  while (s.n > 0 && is_space(s.p[s.n - 1])) s.n--;
  return s;
}

Str next_field(Str* rest) {
  while (rest->n > 0 && is_space(rest->p[0])) rest->p++, rest->n--;
  Str f = {rest->p, 0};
  while (f.n < rest->n && !is_space(rest->p[f.n])) f.n++;
  rest->p += f.n;
  rest->n -= f.n;
  return f;
}

int next_line(Str* text, Str* line) {
  if (text->n == 0) return 0;
  const char* nl = memchr(text->p, '\n', text->n);
  size_t len = nl ? (size_t)(nl - text->p) : text->n;
  line->p = text->p;
  line->n = len;
  if (len > 0 && line->p[len - 1] == '\r') line->n--;
  size_t skip = nl ? len + 1 : len;
  text->p += skip;
  text->n -= skip;
  return 1;
}

int parse_u64(Str s, uint64_t* out) {
  if (s.n == 0 || s.n > 20) return -1;
  uint64_t v = 0;
  for (size_t i = 0; i < s.n; i++) {
    unsigned d = (unsigned)(s.p[i] - '0');
    if (d > 9) return -1;
    if (v > (UINT64_MAX - d) / 10) return -1;
    v = v * 10 + d;
  }
  *out = v;
  return 0;
}

int parse_i64(Str s, int64_t* out) {
  int neg = 0;
  if (s.n > 0 && (s.p[0] == '-' || s.p[0] == '+')) {
    neg = s.p[0] == '-';
    s.p++, s.n--;
  }
  uint64_t v;
  if (parse_u64(s, &v) != 0 || v > (uint64_t)INT64_MAX + (uint64_t)neg) return -1;
  *out = neg ? (int64_t)(0 - v) : (int64_t)v;
  return 0;
}

int parse_double(Str s, double* out) {
  char tmp[64];
  if (s.n == 0 || s.n >= sizeof tmp) return -1;
  memcpy(tmp, s.p, s.n);
  tmp[s.n] = 0;
  char* end;
  *out = strtod(tmp, &end);
  return *end == 0 ? 0 : -1;
}

/* ---- exposition ------------------------------------------------------------------------- */

/* Writes v as the shortest decimal that reads back to it, in exponent form when the decimal
 * exponent is below -4 or at least 6 (the layout of the exposition's numbers). Integers below
 * 2^53 take a fast path: their shortest digits are their own digits without trailing zeros. */
static size_t format_value(char* out, double v) {
  char digits[32];
  int nd = 0, exp10 = 0; /* value = 0.d1d2d3... * 10^(exp10 + 1), i.e. d1.d2d3 * 10^exp10 */
  char* o = out;
  if (v != v) return (size_t)(memcpy(out, "NaN", 3), 3);
  if (isinf(v))
    return v > 0 ? (size_t)(memcpy(out, "+Inf", 4), 4) : (size_t)(memcpy(out, "-Inf", 4), 4);
  if (v == 0) {
    out[0] = '0';
    return 1;
  }
  if (v < 0) {
    *o++ = '-';
    v = -v;
  }
  if (v < 9007199254740992.0 && v == floor(v)) {
    uint64_t u = (uint64_t)v;
    char rev[24];
    int n = 0;
    while (u > 0) rev[n++] = (char)('0' + u % 10), u /= 10;
    exp10 = n - 1;
    for (int i = 0; i < n; i++) digits[i] = rev[n - 1 - i];
    nd = n;
  } else {
    /* Rare here: the shortest of 15, 16 or 17 significant digits that reads back. */
    char tmp[40];
    for (int prec = 15; prec <= 17; prec++) {
      snprintf(tmp, sizeof tmp, "%.*e", prec - 1, v);
      if (strtod(tmp, NULL) == v) break;
    }
    char* e = strchr(tmp, 'e');
    exp10 = atoi(e + 1);
    for (char* p = tmp; p < e; p++) {
      if (*p >= '0' && *p <= '9') digits[nd++] = *p;
    }
  }
  while (nd > 1 && digits[nd - 1] == '0') nd--;
  if (exp10 < -4 || exp10 >= 6) {
    *o++ = digits[0];
    if (nd > 1) {
      *o++ = '.';
      memcpy(o, digits + 1, (size_t)(nd - 1));
      o += nd - 1;
    }
    *o++ = 'e';
    *o++ = exp10 < 0 ? '-' : '+';
    int e = exp10 < 0 ? -exp10 : exp10;
    if (e >= 100) *o++ = (char)('0' + e / 100);
    *o++ = (char)('0' + e / 10 % 10);
    *o++ = (char)('0' + e % 10);
  } else if (exp10 < 0) {
    *o++ = '0';
    *o++ = '.';
    for (int i = -1; i > exp10; i--) *o++ = '0';
    memcpy(o, digits, (size_t)nd);
    o += nd;
  } else {
    for (int i = 0; i <= exp10 || i < nd; i++) {
      if (i == exp10 + 1) *o++ = '.';
      *o++ = i < nd ? digits[i] : '0';
    }
  }
  return (size_t)(o - out);
}

void emit(Out* out, const char* name, const Label* labels, int nlabels, double value) {
  Buf* b = &out->text;
  buf_reserve(b, b->len + 64);
  buf_put(b, name, strlen(name));
  if (nlabels > 0) {
    buf_put(b, "{", 1);
    for (int i = 0; i < nlabels; i++) {
      if (i > 0) buf_put(b, ",", 1);
      buf_put(b, labels[i].name, strlen(labels[i].name));
      buf_put(b, "=\"", 2);
      const Str v = labels[i].value;
      size_t start = 0;
      for (size_t k = 0; k < v.n; k++) {
        const char c = v.p[k];
        if (c != '\\' && c != '"' && c != '\n') continue;
        buf_put(b, v.p + start, k - start);
        buf_put(b, c == '\n' ? "\\n" : c == '"' ? "\\\"" : "\\\\", 2);
        start = k + 1;
      }
      buf_put(b, v.p + start, v.n - start);
      buf_put(b, "\"", 1);
    }
    buf_put(b, "}", 1);
  }
  char num[40];
  num[0] = ' ';
  size_t n = 1 + format_value(num + 1, value);
  num[n++] = '\n';
  buf_put(b, num, n);
  out->samples++;
}

/* ---- one scrape ------------------------------------------------------------------------- */

static void scrape(Reader* r) {
  r->out.text.len = 0;
  r->out.samples = 0;
  scrape_btrfs(r);
  scrape_disks(r);
  scrape_filesystems(r);
  scrape_mountstats(r);
  scrape_xfs(r);
  scrape_zfs(r);
}

static double now_us(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

static void* sleeper(void* arg) {
  (void)arg;
  for (;;) pause();
  return NULL;
}

static double tv_us(struct timeval tv) { return (double)tv.tv_sec * 1e6 + (double)tv.tv_usec; }

int main(int argc, char** argv) {
  double seconds = 1;
  long min_iterations = 5, exact = 0;
  int gate = 0, print = 0, idle_threads = 0, step = 0;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = atof(argv[++i]);
    } else if (strcmp(argv[i], "--min-iterations") == 0 && i + 1 < argc) {
      min_iterations = atol(argv[++i]);
    } else if (strcmp(argv[i], "--iterations") == 0 && i + 1 < argc) {
      exact = atol(argv[++i]);
    } else if (strcmp(argv[i], "--gate") == 0) {
      gate = 1;
    } else if (strcmp(argv[i], "--step") == 0) {
      step = 1;
    } else if (strcmp(argv[i], "--print") == 0) {
      print = 1;
    } else if (strcmp(argv[i], "--idle-threads") == 0 && i + 1 < argc) {
      idle_threads = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--skip-mount") == 0 && i + 1 < argc) {
      skip_mount_point(argv[++i]);
    } else {
      fprintf(stderr,
              "usage: %s [--seconds S] [--min-iterations N] [--iterations N] [--gate] [--step] "
              "[--print] [--idle-threads N] [--skip-mount PATH]...\n",
              argv[0]);
      return 2;
    }
  }

  for (int i = 0; i < idle_threads; i++) {
    pthread_t t;
    pthread_create(&t, NULL, sleeper, NULL);
  }
  static Reader r;
  reader_init(&r);
  scrape(&r); /* warm-up: sizes the buffers, as a running daemon's are */
  if (gate) {
    char c;
    if (read(0, &c, 1) != 1) return 1;
  }
  if (step) {
    char c;
    while (read(0, &c, 1) == 1) {
      scrape(&r);
      if (write(1, &c, 1) != 1) return 1;
    }
    return 0;
  }

  struct rusage ru0, ru1;
  getrusage(RUSAGE_SELF, &ru0);
  const double wall0 = now_us(CLOCK_MONOTONIC);
  const double cpu0 = now_us(CLOCK_PROCESS_CPUTIME_ID);
  long n = 0;
  for (;;) {
    if (exact > 0 && n >= exact) break;
    if (exact == 0 && n >= min_iterations &&
        now_us(CLOCK_PROCESS_CPUTIME_ID) - cpu0 >= seconds * 1e6) {
      break;
    }
    scrape(&r);
    n++;
  }
  getrusage(RUSAGE_SELF, &ru1);
  const double wall = now_us(CLOCK_MONOTONIC) - wall0;
  const double user = tv_us(ru1.ru_utime) - tv_us(ru0.ru_utime);
  const double sys = tv_us(ru1.ru_stime) - tv_us(ru0.ru_stime);
  if (print) fwrite(r.out.text.data, 1, r.out.text.len, stderr);
  printf("iterations=%ld cpu_us=%.0f user_us=%.0f sys_us=%.0f wall_us=%.0f samples=%zu bytes=%zu\n",
         n, user + sys, user, sys, wall, r.out.samples, r.out.text.len);
  return 0;
}

/* Block devices: /proc/diskstats, then per reported device its udev data file and its queue
 * attributes, with the same calls as tessellor's block device collector. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "floor.h"

static const char* const kUnsigned[] = {"add_random",
                                        "dax",
                                        "discard_granularity",
                                        "discard_max_hw_bytes",
                                        "discard_max_bytes",
                                        "hw_sector_size",
                                        "io_poll",
                                        "io_timeout",
                                        "iostats",
                                        "logical_block_size",
                                        "max_hw_sectors_kb",
                                        "max_integrity_segments",
                                        "max_sectors_kb",
                                        "max_segments",
                                        "max_segment_size",
                                        "minimum_io_size",
                                        "nomerges",
                                        "nr_requests",
                                        "optimal_io_size",
                                        "physical_block_size",
                                        "read_ahead_kb",
                                        "rotational",
                                        "rq_affinity",
                                        "write_same_max_bytes",
                                        "nr_zones",
                                        "chunk_sectors",
                                        "fua",
                                        "max_discard_segments",
                                        "write_zeroes_max_bytes"};
/* Position of "rotational" in kUnsigned (counting from 0); read_queue keeps that value, so
   reordering or inserting entries before it needs this index changed too. */
enum { kRotationalIndex = 21 };
/* These attributes are parsed as signed because they can be negative (io_poll_delay can be -1);
   kText values are only read and trimmed, never parsed. */
static const char* const kSigned[] = {"io_poll_delay", "wbt_lat_usec"};
static const char* const kText[] = {"write_cache", "zoned", "scheduler"};

/* Indexed by diskstats field number minus 3, so entry i names the statistic in field i + 3 of a
   line. */
static const char* const kStatNames[17] = {"node_disk_reads_completed_total",
                                           "node_disk_reads_merged_total",
                                           "node_disk_read_bytes_total",
                                           "node_disk_read_time_seconds_total",
                                           "node_disk_writes_completed_total",
                                           "node_disk_writes_merged_total",
                                           "node_disk_written_bytes_total",
                                           "node_disk_write_time_seconds_total",
                                           "node_disk_io_now",
                                           "node_disk_io_time_seconds_total",
                                           "node_disk_io_time_weighted_seconds_total",
                                           "node_disk_discards_completed_total",
                                           "node_disk_discards_merged_total",
                                           "node_disk_discarded_sectors_total",
                                           "node_disk_discard_time_seconds_total",
                                           "node_disk_flush_requests_total",
                                           "node_disk_flush_requests_time_seconds_total"};
/* Turns kernel units into exposition units: sector counts into bytes (×512) and millisecond times
   into seconds (×0.001). For example, 2048 read sectors become 1048576 bytes and 1500 ms of read
   time becomes 1.5. */
static const double kFactor[17] = {1,     1,     512, 0.001, 1, 1,     512, 0.001, 1,
                                   0.001, 0.001, 1,   1,     1, 0.001, 1,   0.001};

static int all_digits(const char* s, size_t n) {
  /* An empty tail counts as no digits, so a bare prefix such as "loop" or "sda" is not excluded. */
  if (n == 0) return 0;
  for (size_t i = 0; i < n; i++) {
    if (s[i] < '0' || s[i] > '9') return 0;
  }
  return 1;
}

/* ^(z?ram|loop|fd|(h|s|v|xv)d[a-z]|nvme\d+n\d+p)\d+$ */
static int excluded(Str d) {
  const char* s = d.p;
  const size_t n = d.n;
  static const char* const plain[] = {"ram", "zram", "loop", "fd"};
  /* The prefix must be followed by at least one character (n > k) and all of it digits: "loop3"
     and "zram0" are excluded, "loopback" is not. */
  for (size_t i = 0; i < 4; i++) {
    const size_t k = strlen(plain[i]);
    if (n > k && memcmp(s, plain[i], k) == 0 && all_digits(s + k, n - k)) return 1;
  }
  /* k is the length of the hd/sd/vd/xvd prefix; the n checks make sure the letter after it exists
     before s[k] is read. */
  size_t k = 0;
  if (n >= 3 && (s[0] == 'h' || s[0] == 's' || s[0] == 'v') && s[1] == 'd') k = 2;
  if (n >= 4 && s[0] == 'x' && s[1] == 'v' && s[2] == 'd') k = 3;
  /* One letter, then digits: "sda1" is a partition and is excluded, while "sda" and "sdaa" fail
     all_digits and pass. */
  if (k > 0 && s[k] >= 'a' && s[k] <= 'z' && all_digits(s + k + 1, n - k - 1)) return 1;
  /* Traced on "nvme0n1p2": digits "0" end at 'n', digits "1" end at 'p', and "2" is all digits, so
     it is excluded; "nvme0n1" has no 'p' and passes. */
  if (n > 4 && memcmp(s, "nvme", 4) == 0) {
    size_t i = 4;
    while (i < n && s[i] >= '0' && s[i] <= '9') i++;
    if (i == 4 || i >= n || s[i] != 'n') return 0;
    const size_t j0 = ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') i++;
    if (i == j0 || i >= n || s[i] != 'p') return 0;
    return all_digits(s + i + 1, n - i - 1);
  }
  return 0;
}

/* The udev properties of one device: "E:" lines split at their first "=". */
typedef struct {
  /* Views into the Reader's udev buffer, valid until that buffer is read into again; at most 64
     properties are kept and later ones are dropped. */
  Str name[64];
  Str value[64];
  int n;
} Props;

static void parse_udev(Str text, Props* p) {
  p->n = 0;
  Str line;
  while (next_line(&text, &line)) {
    /* Only "E:" lines carry properties; the S:, W:, I:, G:, Q: and V: lines of a udev data file
       are skipped. */
    if (line.n < 2 || line.p[0] != 'E' || line.p[1] != ':') continue;
    /* Splits at the first '=' only, so a value can itself contain '='; "E:ID_TYPE=disk" gives name
       "ID_TYPE" and value "disk". */
    const char* eq = memchr(line.p + 2, '=', line.n - 2);
    if (eq == NULL || p->n == 64) continue;
    p->name[p->n].p = line.p + 2;
    p->name[p->n].n = (size_t)(eq - line.p - 2);
    p->value[p->n].p = eq + 1;
    p->value[p->n].n = line.n - (size_t)(eq + 1 - line.p);
    p->n++;
  }
}

static int prop(const Props* p, const char* name, Str* out) {
  /* Searches from the last entry back, so when a property appears twice its later value wins; out
     is left untouched when the name is absent. */
  for (int i = p->n - 1; i >= 0; i--) {
    if (str_eq(p->name[i], name)) {
      *out = p->value[i];
      return 1;
    }
  }
  return 0;
}

static Str value(const Props* p, const char* name) {
  /* A missing property becomes an empty label value, and callers test n > 0 to tell whether it was
     present. */
  Str s = {"", 0};
  prop(p, name, &s);
  return s;
}

/* One attribute through the open queue directory: openat, one read, close. */
static int queue_attr(int dir, const char* name, Buf* b, size_t max, Str* out) {
  /* A failed open_queue makes every attribute fail, which ends the attribute set at its first
     entry. */
  if (dir < 0) return -1;
  if (read_attribute_at(dir, name, b, max) != 0) return -1;
  *out = trim(str_of(b));
  return 0;
}

static int open_queue(Reader* r, Str dev) {
  /* Str is not NUL-terminated, so the name is copied with %.*s; the O_PATH descriptor is only used
     as the base for openat. */
  snprintf(r->path, sizeof r->path, "/sys/block/%.*s/queue", (int)dev.n, dev.p);
  return open(r->path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

/* The whole attribute set, stopping at the first failure like the daemon; then, when the set
 * failed, rotational on its own. Returns rotational. */
static uint64_t read_queue(Reader* r, Str dev) {
  int dir = open_queue(r, dev);
  uint64_t rotational = 0;
  int ok = 1;
  Str text;
  /* ok in the loop condition stops at the first attribute that cannot be read or parsed, and the
     later groups are then skipped as well. */
  for (size_t i = 0; ok && i < sizeof kUnsigned / sizeof kUnsigned[0]; i++) {
    uint64_t v;
    if (queue_attr(dir, kUnsigned[i], &r->attr, 128, &text) != 0 || parse_u64(text, &v) != 0) {
      ok = 0;
    } else if (i == kRotationalIndex) {
      rotational = v;
    }
  }
  for (size_t i = 0; ok && i < 2; i++) {
    int64_t v;
    if (queue_attr(dir, kSigned[i], &r->attr, 128, &text) != 0 || parse_i64(text, &v) != 0) ok = 0;
  }
  for (size_t i = 0; ok && i < 3; i++) {
    if (queue_attr(dir, kText[i], &r->attr, 4096, &text) != 0) ok = 0;
  }
  if (ok) {
    uint64_t v;
    /* throttle_sample_time is optional: whether it reads or parses has no effect on ok or on the
       result. */
    if (queue_attr(dir, "throttle_sample_time", &r->attr, 128, &text) == 0) parse_u64(text, &v);
  }
  if (dir >= 0) close(dir);
  if (ok) return rotational;
  /* On failure the directory is opened a second time and only rotational is read; if that also
     fails the device reports rotational 0. */
  dir = open_queue(r, dev);
  uint64_t v = 0;
  if (queue_attr(dir, "rotational", &r->attr, 128, &text) != 0 || parse_u64(text, &v) != 0) v = 0;
  if (dir >= 0) close(dir);
  return v;
}

void scrape_disks(Reader* r) {
  /* Nothing is emitted for block devices when /proc/diskstats cannot be read. */
  if (read_file("/proc/diskstats", &r->diskstats) != 0) return;
  Str text = str_of(&r->diskstats);
  Str line;
  Props props;
  while (next_line(&text, &line)) {
    Str f[20];
    size_t n = 0;
    Str rest = line;
    for (;;) {
      Str x = next_field(&rest);
      if (x.n == 0) break;
      /* Every field is counted but only the first 20 are kept; a line needs major, minor, name and
         at least 11 statistics (14 fields). */
      if (n < 20) f[n] = x;
      n++;
    }
    if (n > 20) n = 20;
    if (n < 14) continue;
    uint64_t major, minor, stats[17] = {0};
    /* A non-numeric number field ends the whole block device pass here, so later lines are dropped
       rather than skipped. */
    if (parse_u64(f[0], &major) != 0 || parse_u64(f[1], &minor) != 0) return;
    for (size_t i = 3; i < n; i++) {
      /* Statistics beyond n stay 0 but are never emitted, because the loop at 1119 stops at i + 3
         < n; a 14-field line gives 11 statistics. */
      if (parse_u64(f[i], &stats[i - 3]) != 0) return;
    }
    const Str dev = f[2];
    if (excluded(dev)) continue;

    snprintf(r->path, sizeof r->path, "/run/udev/data/b%u:%u", (unsigned)major, (unsigned)minor);
    /* Cleared before the open so a device without a udev file does not inherit the previous
       device's properties. */
    props.n = 0;
    const int fd = open(r->path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      read_all(fd, &r->udev);
      close(fd);
      parse_udev(str_of(&r->udev), &props);
    }
    const uint64_t rotational = read_queue(r, dev);

    char maj[24], min[24];
    const Str smaj = {maj, (size_t)snprintf(maj, sizeof maj, "%u", (unsigned)major)};
    const Str smin = {min, (size_t)snprintf(min, sizeof min, "%u", (unsigned)minor)};
    Str serial = value(&props, "SCSI_IDENT_SERIAL");
    if (serial.n == 0) serial = value(&props, "ID_SERIAL_SHORT");
    /* The label values point into r->diskstats, r->udev and the local maj/min arrays; emit copies
       them into the output right away. */
    const Label info[9] = {{"device", dev},
                           {"major", smaj},
                           {"minor", smin},
                           {"path", value(&props, "ID_PATH")},
                           {"wwn", value(&props, "ID_WWN")},
                           {"model", value(&props, "ID_MODEL")},
                           {"serial", serial},
                           {"revision", value(&props, "ID_REVISION")},
                           {"rotational", rotational ? cstr("1") : cstr("0")}};
    emit(&r->out, "node_disk_info", info, 9, 1);
    const Label d[1] = {{"device", dev}};
    for (size_t i = 0; i < 17 && i + 3 < n; i++) {
      emit(&r->out, kStatNames[i], d, 1, (double)stats[i] * kFactor[i]);
    }
    /* The filesystem and device-mapper families are written only when their key property is
       non-empty. */
    if (value(&props, "ID_FS_TYPE").n > 0) {
      const Label l[5] = {{"device", dev},
                          {"type", value(&props, "ID_FS_TYPE")},
                          {"usage", value(&props, "ID_FS_USAGE")},
                          {"uuid", value(&props, "ID_FS_UUID")},
                          {"version", value(&props, "ID_FS_VERSION")}};
      emit(&r->out, "node_disk_filesystem_info", l, 5, 1);
    }
    if (value(&props, "DM_NAME").n > 0) {
      const Label l[6] = {{"device", dev},
                          {"name", value(&props, "DM_NAME")},
                          {"uuid", value(&props, "DM_UUID")},
                          {"vg_name", value(&props, "DM_VG_NAME")},
                          {"lv_name", value(&props, "DM_LV_NAME")},
                          {"lv_layer", value(&props, "DM_LV_LAYER")}};
      emit(&r->out, "node_disk_device_mapper_info", l, 6, 1);
    }
    /* Each ATA sample needs ID_ATA set and its own property present and numeric, so a device gives
       zero to three of them. */
    if (value(&props, "ID_ATA").n > 0) {
      static const char* const ata[3][2] = {
          {"ID_ATA_WRITE_CACHE", "node_disk_ata_write_cache"},
          {"ID_ATA_WRITE_CACHE_ENABLED", "node_disk_ata_write_cache_enabled"},
          {"ID_ATA_ROTATION_RATE_RPM", "node_disk_ata_rotation_rate_rpm"}};
      for (int i = 0; i < 3; i++) {
        Str t;
        double v;
        if (prop(&props, ata[i][0], &t) && parse_double(t, &v) == 0) {
          emit(&r->out, ata[i][1], d, 1, v);
        }
      }
    }
  }
}

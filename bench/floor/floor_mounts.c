/* Mounted filesystems (the mount table, then statfs per mount that is not excluded) and NFS
 * client statistics (the process's mountstats), with the same calls as tessellor's
 * filesystem and NFS collectors. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "floor.h"

/* ---- filesystems ------------------------------------------------------------------------ */

static int escape_at(const char* s, size_t n, char* c) {
  if (n < 4 || s[0] != '\\') return 0;
  if (memcmp(s + 1, "040", 3) == 0)
    *c = ' ';
  else if (memcmp(s + 1, "011", 3) == 0)
    *c = '\t';
  else if (memcmp(s + 1, "012", 3) == 0)
    *c = '\n';
  else if (memcmp(s + 1, "134", 3) == 0)
    *c = '\\';
  else
    return 0;
  return 1;
}

/* The field with its four escapes decoded into r->decoded (reserved as large as the text, so
 * earlier views stay valid), or the field itself when it holds none. */
static Str decode(Reader* r, Str f) {
  char c;
  size_t i = 0;
  while (i < f.n && !(f.p[i] == '\\' && escape_at(f.p + i, f.n - i, &c))) i++;
  if (i == f.n) return f;
  Buf* d = &r->decoded;
  /* Decoded bytes are written straight into data with no bounds check. This relies on
     scrape_filesystems reserving the whole mountinfo length: each escape shrinks from four bytes
     to one, so all decoded fields of one scrape together fit. */
  const size_t start = d->len;
  memcpy(d->data + d->len, f.p, i);
  d->len += i;
  while (i < f.n) {
    if (escape_at(f.p + i, f.n - i, &c)) {
      d->data[d->len++] = c;
      /* Example: the bytes a\040b become "a b"; i skips the backslash and its three digits. */
      i += 4;
    } else {
      d->data[d->len++] = f.p[i++];
    }
  }
  Str s = {d->data + start, d->len - start};
  return s;
}

/* True when s is exactly the prefix or continues with '/'. So "/dev" and "/dev/shm" match, but
   "/devices" does not. */
static int prefix_then_end_or_slash(Str s, const char* prefix) {
  const size_t k = strlen(prefix);
  return s.n >= k && memcmp(s.p, prefix, k) == 0 && (s.n == k || s.p[k] == '/');
}

/* Needs at least one byte past the prefix, as ".+" does. "/var/lib/docker/" alone is kept;
   anything below it is ignored. */
static int prefix_then_more(Str s, const char* prefix) {
  const size_t k = strlen(prefix);
  return s.n > k && memcmp(s.p, prefix, k) == 0;
}

/* ^/(dev|proc|run/credentials/.+|sys|var/lib/docker/.+|var/lib/containers/storage/.+)($|/) */
static int ignored_mount_point(Str m) {
  /* Hand-written equivalent of the pattern above; the last three prefixes end in '/', so only
     their subpaths are matched. */
  return prefix_then_end_or_slash(m, "/dev") || prefix_then_end_or_slash(m, "/proc") ||
         prefix_then_end_or_slash(m, "/sys") || prefix_then_more(m, "/run/credentials/") ||
         prefix_then_more(m, "/var/lib/docker/") ||
         prefix_then_more(m, "/var/lib/containers/storage/");
}

static int ignored_fs_type(Str t) {
  static const char* const types[] = {
      "autofs",     "binfmt_misc", "bpf",       "cgroup",   "cgroup2",   "configfs",
      "debugfs",    "devpts",      "devtmpfs",  "fusectl",  "hugetlbfs", "iso9660",
      "mqueue",     "nsfs",        "overlay",   "proc",     "procfs",    "pstore",
      "rpc_pipefs", "securityfs",  "selinuxfs", "squashfs", "sysfs",     "tracefs"};
  /* Linear exact-match search over the 24 excluded types; a prefix or substring does not count. */
  for (size_t i = 0; i < sizeof types / sizeof types[0]; i++) {
    if (str_eq(t, types[i])) return 1;
  }
  return 0;
}

/* Returns 1 only for an option that is exactly "ro". "rw", "rox" or an empty list give 0. */
static int read_only(Str options) {
  Str rest = options;
  for (;;) {
    const char* comma = memchr(rest.p, ',', rest.n);
    const size_t n = comma ? (size_t)(comma - rest.p) : rest.n;
    if (n == 2 && rest.p[0] == 'r' && rest.p[1] == 'o') return 1;
    if (comma == NULL) return 0;
    /* Steps past the token and its comma; the last token has no comma and ends the loop above. */
    rest.p += n + 1;
    rest.n -= n + 1;
  }
}

/* The index order matches v[] in scrape_filesystems: 0 to 4 come from statfs, 5 is readonly, 6 is
   device_error and 7 is mount_info. */
static const char* const kFsFamilies[8] = {
    "node_filesystem_size_bytes",   "node_filesystem_free_bytes", "node_filesystem_avail_bytes",
    "node_filesystem_files",        "node_filesystem_files_free", "node_filesystem_readonly",
    "node_filesystem_device_error", "node_filesystem_mount_info"};

/* Mount points not to measure: those whose statfs never returns, which the daemon, after its
 * first call timed out, no longer calls either (see --skip-mount). */
static const char* g_skip[64];
/* Holds at most 64 entries; later calls are dropped without notice. Only the pointers are stored,
   so the strings must outlive every scrape. */
static int g_nskip;

void skip_mount_point(const char* path) {
  if (g_nskip < 64) g_skip[g_nskip++] = path;
}

/* Exact comparison against the NUL-terminated copy in r->path, so the skip path must be given in
   decoded form. */
static int skipped(const char* path) {
  for (int i = 0; i < g_nskip; i++) {
    if (strcmp(g_skip[i], path) == 0) return 1;
  }
  return 0;
}

void scrape_filesystems(Reader* r) {
  /* PID 1's mount table is tried first and the process's own is the fallback; if neither can be
     read, no filesystem samples are emitted. */
  if (read_file("/proc/1/mountinfo", &r->mountinfo) != 0) {
    if (read_file("/proc/self/mountinfo", &r->mountinfo) != 0) return;
  }
  /* All decoded fields of this scrape go into one buffer, reset here and sized to the whole text. */
  r->decoded.len = 0;
  buf_reserve(&r->decoded, r->mountinfo.len);
  Str text = str_of(&r->mountinfo);
  Str line;
  while (next_line(&text, &line)) {
    /* mountinfo fields are mount ID, parent ID, major:minor, root, mount point, options, optional
       tags, "-", fs type, source and super options. head keeps the first six; the type and source
       are found relative to the separator. */
    Str head[6], fs_type = {0, 0}, source = {0, 0};
    size_t n = 0, sep = (size_t)-1;
    Str rest = line;
    for (;;) {
      const Str f = next_field(&rest);
      if (f.n == 0) break;
      if (n < 6) head[n] = f;
      /* The first lone "-" is the separator; because the optional tags vary in number, the type
         and source are located from it. */
      if (sep == (size_t)-1) {
        if (f.n == 1 && f.p[0] == '-') sep = n;
      } else if (n == sep + 1) {
        fs_type = f;
      } else if (n == sep + 2) {
        source = f;
      }
      n++;
    }
    /* Without optional tags a line has exactly ten fields (six, "-", three). Shorter lines, lines
       without a separator, or lines with fewer than three fields after it are skipped. */
    if (n < 10 || sep == (size_t)-1 || n - sep - 1 < 3) continue;
    const Str mount_point = decode(r, head[4]);
    /* When the source is the very same field as the mount point, the decoded view is reused rather
       than decoded a second time. */
    const Str device = source.p == head[4].p ? mount_point : decode(r, source);
    const Str dev = head[2];
    /* Example: "8:1" gives major "8" and minor "1". Without a colon, the whole field is the major
       and the minor is empty. */
    const char* colon = memchr(dev.p, ':', dev.n);
    const Str major = {dev.p, colon ? (size_t)(colon - dev.p) : dev.n};
    const Str minor = colon ? (Str){colon + 1, dev.n - (size_t)(colon + 1 - dev.p)} : (Str){"", 0};
    /* The exclusions run after decoding, so escaped mount points are compared on their real text. */
    if (ignored_mount_point(mount_point) || ignored_fs_type(fs_type)) continue;

    struct statfs st;
    double v[8] = {0};
    /* statfs needs a NUL-terminated path, while the view into the text has none. */
    if (mount_point.n < sizeof r->path) {
      memcpy(r->path, mount_point.p, mount_point.n);
      r->path[mount_point.n] = 0;
    }
    int rc = -1;
    /* A skipped mount point keeps rc at -1 and is reported with device_error 1 without calling
       statfs. Calls interrupted by a signal are retried. */
    if (!skipped(r->path)) {
      do {
        rc = statfs(r->path, &st);
      } while (rc != 0 && errno == EINTR);
    }
    if (rc == 0) {
      /* Byte values are block size times block count; for example, f_bsize 4096 and f_blocks 1000
         give 4096000. */
      const double bsize = (double)(int64_t)st.f_bsize;
      v[0] = bsize * (double)st.f_blocks;
      v[1] = bsize * (double)st.f_bfree;
      v[2] = bsize * (double)st.f_bavail;
      v[3] = (double)st.f_files;
      v[4] = (double)st.f_ffree;
    } else {
      /* On failure, the size and inode values stay 0 and only device_error is set. */
      v[6] = 1;
    }
    /* readonly is taken from the per-mount options (field 5), not from the super options after the
       separator. */
    v[5] = read_only(head[5]);
    v[7] = 1;
    const Label l[6] = {{"device", device},  {"mountpoint", mount_point},
                        {"fstype", fs_type}, {"options", head[5]},
                        {"major", major},    {"minor", minor}};
    /* Every kept mount emits all eight families with the same six labels, whether or not statfs
       succeeded. */
    for (int i = 0; i < 8; i++) emit(&r->out, kFsFamilies[i], l, 6, v[i]);
  }
}

/* ---- NFS -------------------------------------------------------------------------------- */

typedef struct {
  Str op;
  /* The numbers after the operation name on a per-op line. send_nfs uses the first eight: five
     counts and byte totals, then three times in milliseconds. */
  uint64_t v[9];
} Op;

typedef struct {
  Str protocol;
  /* The numbers after the protocol on an "xprt:" line. send_nfs reads indexes 1, 2, 4 to 7 and 9
     to 12; index 0, 3 and 8 are not read. */
  uint64_t v[13];
} Xprt;

/* One device block of mountstats, filled line by line and flushed by send_nfs. Operations are
   capped at 128 and transports at 8. */
typedef struct {
  Str device;
  Str opts;
  uint64_t age;
  uint64_t bytes[8];
  uint64_t events[27];
  Op ops[128];
  size_t nops;
  Xprt xprt[8];
  size_t nxprt;
} Nfs;

/* Counts every field, even those past max, which are counted but not stored. Returns (size_t)-1 at
   the first non-number and leaves the values already written; the callers here ignore the result. */
static size_t parse_values(Str rest, uint64_t* out, size_t max) {
  size_t n = 0;
  for (;;) {
    const Str f = next_field(&rest);
    if (f.n == 0) return n;
    uint64_t v = 0;
    if (parse_u64(f, &v) != 0) return (size_t)-1;
    if (n < max) out[n] = v;
    n++;
  }
}

/* Returns the value of the last name=value entry whose key equals name, or an empty view. Entries
   without '=' or with a second '=' are passed over. Example: "proto=tcp,addr=x" with "addr" gives
   "x". */
static Str option(Str opts, const char* name) {
  Str found = {"", 0};
  Str rest = opts;
  const size_t k = strlen(name);
  for (;;) {
    const char* comma = memchr(rest.p, ',', rest.n);
    const size_t n = comma ? (size_t)(comma - rest.p) : rest.n;
    const char* eq = memchr(rest.p, '=', n);
    /* Accepts an entry only when it has exactly one '='. */
    if (eq && !memchr(eq + 1, '=', n - (size_t)(eq + 1 - rest.p))) {
      if ((size_t)(eq - rest.p) == k && memcmp(rest.p, name, k) == 0) {
        found.p = eq + 1;
        found.n = n - (size_t)(eq + 1 - rest.p);
      }
    }
    if (comma == NULL) return found;
    rest.p += n + 1;
    rest.n -= n + 1;
  }
}

/* Index 0 is the block's age; indexes 1 to 8 follow bytes[0] to bytes[7] in order. */
static const char* const kMountFamilies[9] = {
    "node_mountstats_nfs_age_seconds_total",        "node_mountstats_nfs_read_bytes_total",
    "node_mountstats_nfs_write_bytes_total",        "node_mountstats_nfs_direct_read_bytes_total",
    "node_mountstats_nfs_direct_write_bytes_total", "node_mountstats_nfs_total_read_bytes_total",
    "node_mountstats_nfs_total_write_bytes_total",  "node_mountstats_nfs_read_pages_total",
    "node_mountstats_nfs_write_pages_total"};
/* Index i is x[i] in send_nfs, so the order of this table and the x assignments must change
   together. */
static const char* const kTransportFamilies[10] = {
    "node_mountstats_nfs_transport_bind_total",
    "node_mountstats_nfs_transport_connect_total",
    "node_mountstats_nfs_transport_idle_time_seconds",
    "node_mountstats_nfs_transport_sends_total",
    "node_mountstats_nfs_transport_receives_total",
    "node_mountstats_nfs_transport_bad_transaction_ids_total",
    "node_mountstats_nfs_transport_backlog_queue_total",
    "node_mountstats_nfs_transport_maximum_rpc_slots",
    "node_mountstats_nfs_transport_sending_queue_total",
    "node_mountstats_nfs_transport_pending_queue_total"};
/* The first five are sent as they are; the last three are milliseconds divided by 1000 into
   seconds. */
static const char* const kOpFamilies[8] = {
    "node_mountstats_nfs_operations_requests_total",
    "node_mountstats_nfs_operations_transmissions_total",
    "node_mountstats_nfs_operations_major_timeouts_total",
    "node_mountstats_nfs_operations_sent_bytes_total",
    "node_mountstats_nfs_operations_received_bytes_total",
    "node_mountstats_nfs_operations_queue_time_seconds_total",
    "node_mountstats_nfs_operations_response_time_seconds_total",
    "node_mountstats_nfs_operations_request_time_seconds_total"};
static const char* const kEventFamilies[26] = {
    "node_mountstats_nfs_event_inode_revalidate_total",
    "node_mountstats_nfs_event_dnode_revalidate_total",
    "node_mountstats_nfs_event_data_invalidate_total",
    "node_mountstats_nfs_event_attribute_invalidate_total",
    "node_mountstats_nfs_event_vfs_open_total",
    "node_mountstats_nfs_event_vfs_lookup_total",
    "node_mountstats_nfs_event_vfs_access_total",
    "node_mountstats_nfs_event_vfs_update_page_total",
    "node_mountstats_nfs_event_vfs_read_page_total",
    "node_mountstats_nfs_event_vfs_read_pages_total",
    "node_mountstats_nfs_event_vfs_write_page_total",
    "node_mountstats_nfs_event_vfs_write_pages_total",
    "node_mountstats_nfs_event_vfs_getdents_total",
    "node_mountstats_nfs_event_vfs_setattr_total",
    "node_mountstats_nfs_event_vfs_flush_total",
    "node_mountstats_nfs_event_vfs_fsync_total",
    "node_mountstats_nfs_event_vfs_lock_total",
    "node_mountstats_nfs_event_vfs_file_release_total",
    "node_mountstats_nfs_event_truncation_total",
    "node_mountstats_nfs_event_write_extension_total",
    "node_mountstats_nfs_event_silly_rename_total",
    "node_mountstats_nfs_event_short_read_total",
    "node_mountstats_nfs_event_short_write_total",
    "node_mountstats_nfs_event_jukebox_delay_total",
    "node_mountstats_nfs_event_pnfs_read_total",
    "node_mountstats_nfs_event_pnfs_write_total"};
/* The 1-based position in the events line of each family above. Position 19 is absent, so that
   counter is read but never exported. */
static const unsigned char kEventNumbers[26] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                                14, 15, 16, 17, 18, 20, 21, 22, 23, 24, 25, 26, 27};

/* Keys of the samples sent in this scrape, against duplicates. */
typedef struct {
  /* Views into the mountstats text, compared by length and bytes. They stay valid only while
     r->mountstats is unchanged during this scrape. */
  Str device, protocol, addr;
} Key;

/* Emits one sample set per transport, labelled by export, protocol and mount address. A second
   transport of the same protocol, or a key already sent by an earlier block, is skipped. After
   4096 keys, nothing more is sent. */
static void send_nfs(Reader* r, const Nfs* m, Key* seen, size_t* nseen) {
  const Str addr = option(m->opts, "addr");
  for (size_t t = 0; t < m->nxprt; t++) {
    const Str proto = m->xprt[t].protocol;
    int dup = 0;
    for (size_t k = 0; k < *nseen && !dup; k++) {
      dup = seen[k].device.n == m->device.n &&
            memcmp(seen[k].device.p, m->device.p, m->device.n) == 0 &&
            seen[k].protocol.n == proto.n && memcmp(seen[k].protocol.p, proto.p, proto.n) == 0 &&
            seen[k].addr.n == addr.n && memcmp(seen[k].addr.p, addr.p, addr.n) == 0;
    }
    /* The key is recorded only for sets actually sent, so a full table stops all further NFS
       output for this scrape. */
    if (dup || *nseen == 4096) continue;
    seen[(*nseen)++] = (Key){m->device, proto, addr};
    Label l[4] = {
        {"export", m->device}, {"protocol", proto}, {"mountaddr", addr}, {"operation", {0, 0}}};
    /* l has four slots, but only the first three are passed except for per-op samples, which add
       "operation". */
    emit(&r->out, kMountFamilies[0], l, 3, (double)m->age);
    for (int i = 0; i < 8; i++) emit(&r->out, kMountFamilies[i + 1], l, 3, (double)m->bytes[i]);
    /* Transport totals over the mount's transports of this protocol (tcp layout). */
    uint64_t x[10] = {0, 0, UINT64_MAX, 0, 0, 0, 0, 0, 0, 0};
    for (size_t k = 0; k < m->nxprt; k++) {
      const Xprt* p = &m->xprt[k];
      if (p->protocol.n != proto.n || memcmp(p->protocol.p, proto.p, proto.n) != 0) continue;
      x[0] += p->v[1];
      x[1] += p->v[2];
      /* Example: two tcp transports idle 5 and 3 give 3. */
      if (p->v[4] < x[2]) x[2] = p->v[4];
      x[3] += p->v[5];
      x[4] += p->v[6];
      x[5] += p->v[7];
      x[6] += p->v[9];
      if (p->v[10] > x[7]) x[7] = p->v[10];
      x[8] += p->v[11];
      x[9] += p->v[12];
    }
    for (int i = 0; i < 10; i++) emit(&r->out, kTransportFamilies[i], l, 3, (double)x[i]);
    for (size_t o = 0; o < m->nops; o++) {
      const Op* op = &m->ops[o];
      l[3].value = op->op;
      for (int i = 0; i < 5; i++) emit(&r->out, kOpFamilies[i], l, 4, (double)op->v[i]);
      /* Example: a queue time of 2500 ms is sent as 2.5. */
      for (int i = 5; i < 8; i++) emit(&r->out, kOpFamilies[i], l, 4, (double)op->v[i] / 1000.0);
    }
    for (int i = 0; i < 26; i++) {
      /* The 1-based event number becomes an index into the 27 parsed values. */
      emit(&r->out, kEventFamilies[i], l, 3, (double)m->events[kEventNumbers[i] - 1]);
    }
  }
}

void scrape_mountstats(Reader* r) {
  /* Static because of their size (128 operations, 4096 keys). As a result, concurrent calls would
     share them. */
  static Nfs m;
  static Key seen[4096];
  size_t nseen = 0;
  /* The path was fixed once in reader_init. */
  if (read_file(r->self_mountstats, &r->mountstats) != 0) return;
  Str text = str_of(&r->mountstats);
  Str line;
  /* Outside a block, only "device" lines matter. Inside one, keyword lines fill m until "per-op".
     Operation lines follow until a blank line. */
  enum { kOutside, kBlock, kOps } state = kOutside;
  int have = 0;
  while (next_line(&text, &line)) {
    Str rest = line;
    const Str first = next_field(&rest);
    if (state == kOutside) {
      if (!str_eq(first, "device")) continue;
      /* A new device line flushes the previous block; the last block is flushed after the loop. */
      if (have) send_nfs(r, &m, seen, &nseen);
      have = 0;
      Str f[9];
      size_t n = 0;
      Str rr = line;
      for (;;) {
        const Str x = next_field(&rr);
        if (x.n == 0) break;
        if (n < 9) f[n] = x;
        n++;
      }
      /* Device lines with fewer than nine fields are ignored. state stays kOutside, so the lines
         that follow are skipped too until the next device line. */
      if (n < 9) continue;
      m.device = f[1];
      m.opts = (Str){"", 0};
      m.age = 0;
      m.nops = m.nxprt = 0;
      have = 1;
      state = kBlock;
    } else if (state == kBlock) {
      /* A blank line ends the block; have stays set, so it is still sent at the next device line
         or at the end. */
      if (first.n == 0) {
        state = kOutside;
      } else if (str_eq(first, "per-op")) {
        state = kOps;
      } else if (str_eq(first, "age:")) {
        parse_u64(next_field(&rest), &m.age);
      } else if (str_eq(first, "opts:")) {
        m.opts = next_field(&rest);
      } else if (str_eq(first, "bytes:")) {
        parse_values(rest, m.bytes, 8);
      } else if (str_eq(first, "events:")) {
        parse_values(rest, m.events, 27);
      } else if (str_eq(first, "xprt:") && m.nxprt < 8) {
        Xprt* x = &m.xprt[m.nxprt++];
        x->protocol = next_field(&rest);
        memset(x->v, 0, sizeof x->v);
        parse_values(rest, x->v, 13);
      }
    } else {
      if (first.n == 0) {
        state = kOutside;
        continue;
      }
      /* Operations after the 128th are read but dropped. */
      if (m.nops == 128) continue;
      Op* op = &m.ops[m.nops++];
      op->op = first;
      /* Strips the trailing colon, so "READ:" becomes "READ". */
      if (op->op.n > 0 && op->op.p[op->op.n - 1] == ':') op->op.n--;
      memset(op->v, 0, sizeof op->v);
      parse_values(rest, op->v, 9);
    }
  }
  if (have) send_nfs(r, &m, seen, &nseen);
}

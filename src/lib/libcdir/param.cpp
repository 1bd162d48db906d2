// Engine parameters: defaults and the setters behind the command-line keys
// mode, flag, param, filter and ls_mode.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "libcdir/cdir_log.h"
#include "libcdir/libcdir.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/string/path.h"
#include "libpal/string/str_builder.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"

namespace {

constexpr uint32_t kUnchanged = UINT32_MAX;

struct mode_word_t {
  std::string_view word;
  uint32_t kind;
  uint32_t sub_mode;  // kUnchanged keeps the current one
};

constexpr mode_word_t kModes[] = {
    {"ls", CDIR_KIND_LS, kUnchanged},
    {"statfs", CDIR_KIND_STATFS, kUnchanged},
    {"cp", CDIR_KIND_COPY, CDIR_SUB_COPY_OVERWRITE},
    {"copy_overwrite", CDIR_KIND_COPY, CDIR_SUB_COPY_OVERWRITE},
    {"copy_no_overwrite", CDIR_KIND_COPY, CDIR_SUB_COPY_OVERWRITE},
    {"copy_diff_size_date", CDIR_KIND_COPY, CDIR_SUB_COPY_DIFF_SIZE_DATE},
    {"copy_newer", CDIR_KIND_COPY, CDIR_SUB_COPY_NEWER},
    {"sync", CDIR_KIND_SYNC, CDIR_SUB_SYNC_DIFF_SIZE_DATE},
    {"sync_diff_size_date", CDIR_KIND_SYNC, CDIR_SUB_SYNC_DIFF_SIZE_DATE},
    {"sync_diff_size_date_bin", CDIR_KIND_SYNC, CDIR_SUB_SYNC_BIN},
    {"sync_diff_size_date_hash", CDIR_KIND_SYNC, CDIR_SUB_SYNC_HASH},
    {"sync_diff_size_date_rsync", CDIR_KIND_SYNC, CDIR_SUB_SYNC_RSYNC},
    {"sync_diff_size_date_auto_hash_rsync", CDIR_KIND_SYNC, CDIR_SUB_SYNC_AUTO_HASH_RSYNC},
};

// Where a flag word lands: listing bits of both sides, the recursive bit of
// one side, engine bits, or the delete flag.
enum flag_target_t { FLAG_LIST, FLAG_LIST_I, FLAG_LIST_O, FLAG_ENGINE, FLAG_DEL_DIRECTLY };

struct flag_word_t {
  std::string_view word;
  flag_target_t target;
  uint32_t bits;
};

constexpr flag_word_t kFlags[] = {
    {"acl", FLAG_LIST, RDIR_FLAG_ACL},
    {"hardlinks", FLAG_LIST, RDIR_FLAG_HARDLINK},
    {"alt_stream", FLAG_LIST, RDIR_FLAG_XATTR},
    {"xattr", FLAG_LIST, RDIR_FLAG_XATTR},
    {"i_rdir", FLAG_LIST_I, RDIR_FLAG_RECURSIVE},
    {"o_rdir", FLAG_LIST_O, RDIR_FLAG_RECURSIVE},
    {"a_rdir", FLAG_LIST, RDIR_FLAG_RECURSIVE},
    {"sync_reason", FLAG_ENGINE, CDIR_FLAG_SYNC_REASON},
    {"file_ops", FLAG_ENGINE, CDIR_FLAG_FILE_OPS},
    {"dry_run", FLAG_ENGINE, CDIR_FLAG_DRY_RUN | CDIR_FLAG_FILE_OPS},
    {"debug", FLAG_ENGINE, CDIR_FLAG_DEBUG},
    {"del_directly", FLAG_DEL_DIRECTLY, 0},
};

// The keys of libcdir_set_param_kv, in the order its branches test them.
constexpr std::string_view kParamKeys[] = {"user_name", "group_name", "file_mode", "dir_mode", "max_rate", "list_mem"};

bool is_param_key(std::string_view key) {
  for (std::string_view k : kParamKeys) {
    if (k == key) return true;
  }
  return false;
}

const flag_word_t *find_flag(std::string_view word) {
  for (const flag_word_t &f : kFlags) {
    if (f.word == word) return &f;
  }
  return nullptr;
}

// Replaces *slot with a copy of val (the old copy freed); on short memory
// the old value stays.
void replace_str(char **slot, const char *val) {
  char *copy = os_strdup(val);
  if (copy == nullptr) {
    CDIR_LOG(LOG2_ERR, "os_strdup failed [%s]", val);
    return;
  }
  os_free(*slot);
  *slot = copy;
}

// A mode in octal digits, at most 07777; -1 for any other text.
int64_t parse_mode(const char *text) {
  if (text[0] == '\0' || strspn(text, "01234567") != strlen(text)) return -1;
  const unsigned long long v = strtoull(text, nullptr, 8);
  return v > 07777 ? -1 : static_cast<int64_t>(v);
}

// A size text as bs takes it; -1 for text that is no size. Only a text of
// zeros gives 0 ("no limit"): the size parser's 0 for a word it does not
// know must not turn into no limit.
int64_t parse_rate(const char *text) {
  const uint64_t v = str_parse_size(text);
  if (v == 0 && (text[0] == '\0' || strspn(text, "0") != strlen(text))) return -1;
  // A rate beyond the field would wrap to a negative or zero (no) limit.
  return v > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int64_t>(v);
}

// The four pattern lists a filter builds, in the order of i_rdir's fields.
enum filter_list_t { FILE_INCLUDE, FILE_EXCLUDE, DIR_INCLUDE, DIR_EXCLUDE, FILTER_LISTS };

// Appends one normalised pattern to its list. 0, or -1 when memory is short.
int add_pattern(str_builder_t *lists[FILTER_LISTS], char *pattern) {
  int exclude = pattern[0] == '-';
  if (exclude) pattern++;
  size_t len = strlen(pattern);
  int is_dir = len > 0 && pattern[len - 1] == '/';
  int anchored = pattern[0] == '/';
  str_builder_t *sb = lists[is_dir ? (exclude ? DIR_EXCLUDE : DIR_INCLUDE) : (exclude ? FILE_EXCLUDE : FILE_INCLUDE)];
  const char *fmt = is_dir ? (anchored ? "%s*\t" : "*/%s*\t") : (anchored ? "%s\t" : "*/%s\t");
  return str_builder_printf(sb, fmt, pattern) < 0 ? -1 : 0;
}

}  // namespace

void libcdir_param_init(libcdir_param_t *param) {
  memset(param, 0, sizeof(*param));
  param->del_flag = 1;
  param->sync_cal_timeout = 30;
  param->max_read_timeout = 300;
  param->bs = 2 * 1024 * 1024;
  param->sync_bs = 64 * 1024;
  param->sync_big_bs = 1024;
  param->file_mode = 0644;
  param->dir_mode = 0755;
  param->i_rdir.timeout = 5000;
  param->o_rdir.timeout = 5000;
  param->mfile.max_mfile_size = 512 * 1024;
  param->mfile.timeout = 5000;
  param->mfile.del_flag = 1;
  param->mfile.file_mode = 0644;
  param->mfile.dir_mode = 0755;
}

int libcdir_set_param_mode(libcdir_param_t *param, const char *mode) {
  std::string_view word = mode != nullptr ? mode : "";
  for (const mode_word_t &m : kModes) {
    if (m.word != word) continue;
    param->kind = m.kind;
    if (m.sub_mode != kUnchanged) param->sub_mode = m.sub_mode;
    return 0;
  }
  std::string words;
  for (const mode_word_t &m : kModes) words.append(words.empty() ? "" : ", ").append(m.word);
  CDIR_LOG(LOG2_ERR, "error: invalid mode [%s]: the modes are %s", mode != nullptr ? mode : "(null)", words.c_str());
  return -1;
}

int libcdir_set_param_flag(libcdir_param_t *param, char *list) {
  std::string_view rest = list != nullptr ? list : "";
  uint32_t both = 0;
  uint32_t in_only = 0;
  uint32_t out_only = 0;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view word = rest.substr(0, comma);
    const flag_word_t *f = find_flag(word);
    if (f == nullptr) {
      std::string words;
      for (const flag_word_t &w : kFlags) words.append(words.empty() ? "" : ", ").append(w.word);
      CDIR_LOG(LOG2_ERR, "error: invalid flag [%.*s]: no such flag word; flag= takes %s",
               static_cast<int>(word.size()), word.data(), words.c_str());
      return -1;
    }
    switch (f->target) {
      case FLAG_LIST:
        both |= f->bits;
        break;
      case FLAG_LIST_I:
        in_only |= f->bits;
        break;
      case FLAG_LIST_O:
        out_only |= f->bits;
        break;
      case FLAG_ENGINE:
        param->flags |= f->bits;
        break;
      case FLAG_DEL_DIRECTLY:
        param->del_flag = 0;
        break;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  param->i_rdir.flags = RDIR_FLAG_ON | both | in_only;
  param->o_rdir.flags = RDIR_FLAG_ON | both | out_only;
  param->mfile.del_flag = param->del_flag;
  return 0;
}

int libcdir_set_param_kv(libcdir_param_t *param, char *list) {
  // The map reader stops at the first item that is no pair and keeps the
  // pairs before it: "max_rate" (its value forgotten) or "dir_mode&max_rate=1M"
  // would be a run without the limit asked for. Such text is refused whole.
  if (list != nullptr && list[0] != '\0') {
    int bad = 0;
    for (std::string_view rest(list);;) {
      const size_t amp = rest.find('&');
      const std::string_view item = rest.substr(0, amp);
      const size_t eq = item.find('=');
      if (eq == std::string_view::npos || eq == 0) {
        CDIR_LOG(LOG2_ERR,
                 "error: invalid param [%.*s]: param= takes KEY=VALUE pairs joined by \"&\" (user_name, group_name, "
                 "file_mode, dir_mode, max_rate, list_mem)",
                 static_cast<int>(item.size()), item.data());
        bad = 1;
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    if (bad) return -1;
  }
  str_map_t *map = str_get_key_val_map(list, "&", "=", 1);
  if (map == nullptr) return 0;
  // Every key is checked before any is applied: a run refused for one
  // misspelt key names them all and has changed nothing.
  int rc = 0;
  for (uint32_t i = 0; i < map->len; i++) {
    const char *key = str_map_key_at(map, i);
    if (is_param_key(key)) continue;
    CDIR_LOG(LOG2_ERR, "error: invalid key=[%s]: no such param key (user_name, group_name, file_mode, dir_mode, max_rate, list_mem)",
             key);
    rc = -1;
  }
  for (uint32_t i = 0; i < map->len && rc == 0; i++) {
    const char *key = str_map_key_at(map, i);
    const char *val = static_cast<const char *>(str_map_val_at(map, i));
    int64_t n = 0;
    if (strcmp(key, "user_name") == 0) {
      replace_str(&param->user_name, val);
      CDIR_LOG(LOG2_DBG, "default_uname=[%s]", val);
    } else if (strcmp(key, "group_name") == 0) {
      replace_str(&param->group_name, val);
      CDIR_LOG(LOG2_DBG, "default_gname=[%s]", val);
    } else if (strcmp(key, "file_mode") == 0) {
      if ((n = parse_mode(val)) < 0) {
        rc = -1;
      } else {
        param->file_mode = static_cast<uint32_t>(n);
        param->modes_named |= CDIR_PARAM_FILE_MODE;
        CDIR_LOG(LOG2_DBG, "default_fmode=0%o [%s]", param->file_mode, val);
      }
    } else if (strcmp(key, "dir_mode") == 0) {
      if ((n = parse_mode(val)) < 0) {
        rc = -1;
      } else {
        param->dir_mode = static_cast<uint32_t>(n);
        param->modes_named |= CDIR_PARAM_DIR_MODE;
        CDIR_LOG(LOG2_DBG, "default_dmode=0%o [%s]", param->dir_mode, val);
      }
    } else if (strcmp(key, "max_rate") == 0) {
      if ((n = parse_rate(val)) < 0) {
        rc = -1;
      } else {
        param->max_rate = static_cast<int32_t>(n);
        CDIR_LOG(LOG2_DBG, "max_rate=%d [%s]", param->max_rate, val);
      }
    } else if (strcmp(key, "list_mem") == 0) {
      // A size with its suffix; 0 (or no number) is no budget at all.
      const uint64_t v = str_parse_size(val);
      if (v == 0) {
        rc = -1;
      } else {
        param->list_mem = v;
        CDIR_LOG(LOG2_DBG, "list_mem=%llu [%s]", (unsigned long long)v, val);
      }
    }
    if (rc != 0)
      CDIR_LOG(LOG2_ERR, "error: invalid value [%s=%s]: %s takes %s", key, val, key,
               strcmp(key, "max_rate") == 0
                   ? "bytes per second, a number with an optional unit (512K, 20M; 0: no limit)"
                   : "an octal mode from 0 to 7777");
  }
  str_map_free(map);
  return rc;
}

namespace {

// Every "[" of a glob opens a class that a "]" closes; a "]" right after
// the "[" (or after "[!") belongs to the class; an escaped "[" opens none.
bool brackets_closed(std::string_view glob) {
  for (size_t i = 0; i < glob.size(); i++) {
    if (glob[i] == '\\') {
      i++;
      continue;
    }
    if (glob[i] != '[') continue;
    size_t j = i + 1;
    if (j < glob.size() && glob[j] == '!') j++;
    const size_t close = glob.find(']', j + 1);
    if (j >= glob.size() || close == std::string_view::npos) return false;
    i = close;
  }
  return true;
}

// The bytes a "\" of a filter may stand before: "," (a comma of the
// pattern, not the list's), "\" itself, the glob's own characters and a
// leading "-" (a name that starts with one).
constexpr std::string_view kFilterEscapes = ",\\*?[]-|";

// The next item of a filter list, from *rest to its first unescaped comma,
// into item (size bytes): "\," becomes ",", the other escapes stay as the
// glob reads them, repeated "/" are collapsed. 0; or -1 with one line
// logged naming the list and why it cannot be read. *rest moves past the
// comma (npos at the end of the list).
int next_filter_item(const char *list, std::string_view *rest, char *item, size_t size, bool *last) {
  size_t n = 0;
  size_t i = 0;
  const std::string_view r = *rest;
  *last = true;
  for (; i < r.size(); i++) {
    char c = r[i];
    if (c == ',') {
      *last = false;
      break;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      CDIR_LOG(LOG2_ERR, "error: invalid filter [%s]: a pattern holds the control byte 0x%02x, which a pattern cannot carry "
               "(write ? for one)", list, static_cast<unsigned char>(c));
      return -1;
    }
    bool keep_escape = false;
    if (c == '\\') {
      if (i + 1 >= r.size() || kFilterEscapes.find(r[i + 1]) == std::string_view::npos) {
        CDIR_LOG(LOG2_ERR, "error: invalid filter [%s]: a \"\\\" stands before %s; it escapes only , \\ * ? [ ] - | (\\\\ is a "
                 "backslash itself, \\, a comma)", list, i + 1 >= r.size() ? "the end of a pattern" : "another byte");
        return -1;
      }
      c = r[++i];
      keep_escape = c != ',';
    }
    if (c == '/' && n > 0 && item[n - 1] == '/') continue;
    if (n + (keep_escape ? 2 : 1) >= size) {
      size_t raw = i;
      while (raw < r.size() && r[raw] != ',') raw += r[raw] == '\\' ? 2 : 1;
      CDIR_LOG(LOG2_ERR, "error: filter item too long (%u bytes) [%.64s...]", static_cast<unsigned>(std::min(raw, r.size())),
               r.data());
      return -1;
    }
    if (keep_escape) item[n++] = '\\';
    item[n++] = c;
  }
  item[n] = '\0';
  rest->remove_prefix(*last ? r.size() : i + 1);
  return 0;
}

}  // namespace

int libcdir_set_filter(libcdir_param_t *param, const char *list) {
  if (list == nullptr) return 0;
  CDIR_LOG(LOG2_DBG, "filter=[%s]", list);
  str_builder_t *lists[FILTER_LISTS] = {};
  int failed = 0;
  for (str_builder_t *&sb : lists) {
    sb = str_builder_new();
    if (sb == nullptr) failed = 1;
  }
  auto refuse = [&lists]() {
    for (str_builder_t *sb : lists) str_builder_free(sb);
    return -1;
  };
  char item[CDIR_FILTER_ITEM_SIZE];
  std::string_view rest = list;
  for (bool last = false; !failed && !last;) {
    // Cut, emptied or left out, an item would become a different filter
    // (an emptied exclude turns into an include of every directory level,
    // a lone item left out into no filter at all): the list is refused.
    if (next_filter_item(list, &rest, item, sizeof(item), &last) != 0) return refuse();
    const char *pattern = item[0] == '-' ? item + 1 : item;
    if (pattern[0] == '\0' || strcmp(pattern, "/") == 0) {
      // An empty include keeps nothing but what another include names; "/"
      // is the source root itself, every entry.
      CDIR_LOG(LOG2_ERR, "error: invalid filter [%s]: [%s] %s", list, item,
               pattern[0] == '\0' ? "is an empty pattern (a comma too many?)" : "would match every entry");
      return refuse();
    }
    if (!brackets_closed(pattern)) {
      // The matcher would take the "[" as a plain character: a typo
      // would filter nothing it was meant to.
      CDIR_LOG(LOG2_ERR, "error: invalid filter [%s]: [%s] opens a \"[\" class without its \"]\" (a \"[\" itself is "
               "written [[])", list, item);
      return refuse();
    }
    if (add_pattern(lists, item) < 0) failed = 1;
  }
  if (failed) {
    CDIR_LOG(LOG2_ERR, "out of memory, filter [%s] not applied", list);
    for (str_builder_t *sb : lists) str_builder_free(sb);
    return -1;
  }
  char **slots[FILTER_LISTS] = {&param->i_rdir.include, &param->i_rdir.exclude, &param->i_rdir.dir_include,
                                &param->i_rdir.dir_exclude};
  for (int i = 0; i < FILTER_LISTS; i++) {
    if (lists[i]->len > 0) str_builder_del_last_chr(lists[i]);  // the last pattern's TAB
    os_free(*slots[i]);
    *slots[i] = str_builder_detach(lists[i]);
  }
  const librdir_param_t &r = param->i_rdir;
  CDIR_LOG(LOG2_DBG, "file_include_list=[%s]", r.include != nullptr ? r.include : "");
  CDIR_LOG(LOG2_DBG, "file_exclude_list=[%s]", r.exclude != nullptr ? r.exclude : "");
  CDIR_LOG(LOG2_DBG, "dir_include_list=[%s]", r.dir_include != nullptr ? r.dir_include : "");
  CDIR_LOG(LOG2_DBG, "dir_exclude_list=[%s]", r.dir_exclude != nullptr ? r.dir_exclude : "");
  return 0;
}

int libcdir_list_modes(const char *prefix, char *out, int size) {
  static const char *const kListed[] = {"copy_overwrite", "copy_diff_size_date", "sync_diff_size_date"};
  if (out == nullptr || size <= 0) return 0;
  out[0] = '\0';
  if (prefix == nullptr) prefix = "";
  char want[256];
  str_safecopy2(want, sizeof(want), strcmp(prefix, "cp") == 0 ? "copy" : prefix);
  size_t used = 0;
  for (const char *name : kListed) {
    if (!str_begin_with(name, want)) continue;
    size_t len = strlen(name);
    if (used + len + 1 >= static_cast<size_t>(size)) continue;  // a cut name would be a wrong one
    memcpy(out + used, name, len);
    out[used + len] = '\n';
    used += len + 1;
    out[used] = '\0';
  }
  return 0;
}

const char *libcdir_param_word(int family, int i) {
  if (i < 0) return nullptr;
  const size_t at = static_cast<size_t>(i);
  // The tables' views are of string literals: data() ends in a NUL.
  switch (family) {
    case CDIR_WORDS_MODE:
      return at < std::size(kModes) ? kModes[at].word.data() : nullptr;
    case CDIR_WORDS_FLAG:
      return at < std::size(kFlags) ? kFlags[at].word.data() : nullptr;
    case CDIR_WORDS_PARAM_KEY:
      return at < std::size(kParamKeys) ? kParamKeys[at].data() : nullptr;
    default:
      return nullptr;
  }
}

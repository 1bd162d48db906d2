// kmcp: copies, synchronises and lists directory trees, locally and with a
// kmsd daemon. main turns key=value arguments into one engine run and the
// run's result into the exit status.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kmcp_args.h"
#include "kmcp_signal.h"
#include "libconf/log2_init.h"
#include "libcdir/libcdir.h"
#include "libkmcli/kmcli.h"
#include "liblog/log2.h"
#include "libpal/basic/verr.h"
#include "libpal/env/pl_alloc.h"
#include "libpal/env/pl_env.h"
#include "libpal/os/os_console.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_size.h"
#include "libpal/string/url.h"
#include "libpal/rt/tframe/app.h"
#include "libssl/ssl_net.h"

#define KMCP_VER "1.0.8.0"
#define KMCP_DATE "2025-12-6"
#define KMCP_DESC "Quickly copy synced files"

#define KMCP_LOG(level_word, fmt, ...) \
  log2_printf(NULL, (level_word), "tag", __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)

namespace {

// The parameter record outlives the engine context, which points into it.
libcdir_param_t g_param;
// bs as typed, for the messages about it.
char *g_bs_text;
// password_file= as typed, NULL when not given.
char *g_password_file;
// The last mode= as typed, and which settings a mode may leave unused were
// given (warn_unused_settings).
std::string g_mode_text = "cp";
bool g_given_param, g_given_filter, g_given_olist;

// Writes lead, the words of a libcdir word family joined by sep, then tail
// and a newline; wrapped before column 80 onto lines that begin with indent
// (a wrapped line ends in sep without its spaces). lead and indent begin
// with a tab (eight columns).
void print_words(FILE *to, const char *lead, int family, const char *sep, const char *tail, const char *indent) {
  const std::string_view sep_at_end = std::string_view(sep).substr(0, strcspn(sep, " "));
  size_t col = 7 + strlen(lead);
  fputs(lead, to);
  for (int i = 0; const char *w = libcdir_param_word(family, i); i++) {
    const size_t len = strlen(w) + (i > 0 ? strlen(sep) : 0);
    if (i > 0 && col + len > 79) {
      fprintf(to, "%.*s\n%s%s", static_cast<int>(sep_at_end.size()), sep_at_end.data(), indent, w);
      col = 7 + strlen(indent) + strlen(w);
    } else {
      fprintf(to, "%s%s", i > 0 ? sep : "", w);
      col += len;
    }
  }
  fprintf(to, "%s\n", tail);
}

// The usage text, to standard output when asked for (exit 0), to standard
// error after a usage error (exit 1). The mode, flag and param words come
// from the engine's own tables.
[[noreturn]] void kmcp_usage(FILE *to, int status) {
  fprintf(to,
          "kmcp v" KMCP_VER " (" KMCP_DATE ") [little] - " KMCP_DESC "\n"
          "Copy, synchronise and list directory trees, locally or with a kmsd daemon\n"
          "\n"
          "usage: kmcp [mode=..] [if=dir] [of=dir] [filter=..] [bs=N]\n"
          "\tmode=[mode=cp|sync|ls|...] Specifying the working mode\n");
  print_words(to, "\t    modes: ", CDIR_WORDS_MODE, " ", "", "\t           ");
  fprintf(to,
          "\t    cp is copy_overwrite; copy_no_overwrite is the same mode: it overwrites\n"
          "\t    too. sync and the copy_diff and copy_newer modes remove what the\n"
          "\t    source lacks\n");
  fprintf(to, "\tls_mode=[cp|sync] Enumerate available modes\n");
  print_words(to, "\tflag=[", CDIR_WORDS_FLAG, ",", "]", "\t      ");
  fprintf(to,
          "\t    file_ops: a line per entry on standard output; dry_run: those lines\n"
          "\t    only, nothing changed; hardlinks; xattr (alt_stream): extended\n"
          "\t    attributes and ACLs; acl: ACLs only; i_rdir, o_rdir, a_rdir: list the\n"
          "\t    source, destination or both as one stream; sync_reason: accepted (the\n"
          "\t    reason each file is copied is always in the log at dbg); debug: copy\n"
          "\t    file data by reads and writes, logging each file's rate; del_directly:\n"
          "\t    accepted (entries are always removed at once)\n");
  print_words(to, "\tparam=K=V&...  keys: ", CDIR_WORDS_PARAM_KEY, " ", "", "\t    ");
  fprintf(to,
          "\tif=SOURCE of=DESTINATION    a local path, or kmp://user:pwd@host:port/path\n"
          "\t    (kmps://... over TLS); query keys: pack=lz4|none, read_timeout=SECONDS,\n"
          "\t    connect_timeout=, write_timeout=, proxy_url=http://...|socks5://...,\n"
          "\t    proxy=NAME, pin=sha256:HEX, ca=PEM\n"
          "\tpassword_file=FILE    the password of a daemon URL written without one:\n"
          "\t    the file's first line (mode 600: no access for group or others);\n"
          "\t    else the environment variable KMCP_PASSWORD. A password given in\n"
          "\t    the URL is removed from the process's visible arguments at start\n"
          "\tfilter=PATTERN,...    globs; -PATTERN excludes, DIR/ matches directories,\n"
          "\t    /PATTERN anchors at the source root\n"
          "\tolist=FILE    where mode=ls writes its listing (none: nowhere)\n"
          "\tbs=BYTES    read and write BYTES bytes at a time\n"
          "\tlevel=LEVEL    set log level: [verb, dbg, info, warn, err]\n"
          "       kmcp -v | --version        print the version\n"
          "       kmcp -h | --help | help    print this text\n"
          "exit status: 0 done; 1 usage error, refused value or general error (a\n"
          "\tdaemon not reached or refusing the login); 2 completed with warnings\n"
          "\t(entries failed or left out, each named on standard error); 3 a directory\n"
          "\tor the olist file could not be opened; 4 read-only destination; 5 disk\n"
          "\tfull; 6 I/O error (also a daemon lost); 7 cancelled; 8 time-out\n");
  exit(status);
}

// A malformed command line: the usage text on standard error, status 1.
[[noreturn]] void kmcp_usage(void) { kmcp_usage(stderr, 1); }

// Standard error is a terminal: only then are its lines coloured.
bool g_err_tty;

// What the console shows. With KM_SH_DBG every record in full, as a
// developer reads them; otherwise the warnings and errors alone, each the
// message on one line, while the debug detail stays in the log. Colour only
// on a terminal. Run again after anything that sets the record prefixes.
void console_setup(void) {
  const bool all_records = os_getenv_int("KM_SH_DBG") != 0;
  if (!all_records) {
    log2_ioctl(NULL, LOG2_IOC_SET_SHELL_LEVEL_STR, (intptr_t) "warn", 0);
    log2_ioctl(NULL, LOG2_IOC_SHELL_PLAIN, 1, 0);
  }
  kmcp_quiet_on_stop(!all_records);
  int tags = 0;
  if (!g_err_tty && log2_ioctl(NULL, LOG2_IOC_GET_TAGS, (intptr_t)&tags, sizeof(tags)) == 0)
    log2_ioctl(NULL, LOG2_IOC_SET_TAGS, tags & ~LOG2_TAG_COLOUR, 0);
}

// A refused value: its message is out (the setter logged it), so the run
// ends before any work with the usage class.
[[noreturn]] void refuse(void) { exit(1); }

void replace_str(char **slot, const char *value) {
  os_free(*slot);
  *slot = os_strdup(value);
}

// A value as messages show it: a URL without its password.
std::string shown_value(const char *value) { return kmcp_url_shown(value); }

// Later arguments override earlier ones. A key whose value replaces the
// earlier one says so when the two differ: "if=/a if=/b" must not act on a
// tree the user may not have meant without a word. flag and param add to
// what came before; a key inside param= is noted as one of its own (named
// as "param= KEY").
void note_replaced(const std::string &key, const char *value) {
  // Kept as shown: no password stays behind in this copy.
  static std::map<std::string, std::string> seen;
  std::string now = shown_value(value);
  auto [it, fresh] = seen.try_emplace(key, now);
  if (fresh) return;
  if (it->second != now)
    KMCP_LOG(LOG2_WARN, "warning: %s= given twice: [%s] is dropped, the last one [%s] is used", key.c_str(),
             it->second.c_str(), now.c_str());
  it->second = std::move(now);
}

// The KEY=VALUE pairs of a param= value the engine took, each noted as
// above: "param=max_rate=1M param=max_rate=3M" runs at 3M, and says so.
void note_param_pairs(std::string_view list) {
  while (!list.empty()) {
    const std::string_view item = list.substr(0, list.find('&'));
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos)
      note_replaced("param= " + std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)).c_str());
    list.remove_prefix(std::min(list.size(), item.size() + 1));
  }
}

// One key=value argument; the key is the text before the first "=".
void apply_arg(char *arg) {
  char *eq = strchr(arg, '=');
  if (eq == nullptr) {
    KMCP_LOG(LOG2_ERR, "error: unknown argument [%s]: arguments are key=value", arg);
    kmcp_usage();
  }
  *eq = '\0';
  const char *key = arg;
  char *value = eq + 1;
  for (const char *replacing : {"mode", "if", "of", "password_file", "bs", "filter", "olist", "level"})
    if (strcmp(key, replacing) == 0) note_replaced(key, value);
  if (strcmp(key, "mode") == 0) {
    if (libcdir_set_param_mode(&g_param, value) < 0) refuse();
    g_mode_text = value;
  } else if (strcmp(key, "flag") == 0) {
    // The engine's setter takes a whole list, its listing words replacing
    // the earlier ones: every flag= so far goes to it as one list, so
    // "flag=xattr flag=file_ops" keeps the attributes.
    static std::string words;
    words.append(words.empty() ? "" : ",").append(value);
    if (libcdir_set_param_flag(&g_param, words.data()) < 0) refuse();
  } else if (strcmp(key, "param") == 0) {
    // The engine's reader works in place: the pairs are read from a copy.
    const std::string pairs = value;
    if (libcdir_set_param_kv(&g_param, value) < 0) refuse();
    g_given_param = g_given_param || value[0] != '\0';
    note_param_pairs(pairs);
  } else if (strcmp(key, "if") == 0) {
    if (kmcp_check_path_text(key, value) != 0 || kmcp_check_daemon_url(key, value) != 0 ||
        kmcp_check_remote_form(key, value) != 0)
      refuse();
    replace_str(&g_param.i_url, value);
  } else if (strcmp(key, "of") == 0) {
    if (kmcp_check_path_text(key, value) != 0 || kmcp_check_daemon_url(key, value) != 0 ||
        kmcp_check_remote_form(key, value) != 0)
      refuse();
    replace_str(&g_param.o_url, value);
  } else if (strcmp(key, "password_file") == 0) {
    replace_str(&g_password_file, value);
  } else if (strcmp(key, "bs") == 0) {
    // The size parser gives 0 for text it does not read: refused here, with
    // what was typed, rather than as a block size of 0.
    uint64_t bs = str_parse_size(value);
    if (bs == 0 || bs > 0x7fffffffu) {
      KMCP_LOG(LOG2_ERR, "error: invalid bs [%s]: a size from 1 byte to 2G-1", value);
      refuse();
    }
    g_param.bs = (int32_t)bs;
    replace_str(&g_bs_text, value);
  } else if (strcmp(key, "filter") == 0) {
    if (libcdir_set_filter(&g_param, value) < 0) refuse();
    g_given_filter = value[0] != '\0';
  } else if (strcmp(key, "olist") == 0) {
    replace_str(&g_param.olist, value);
    g_given_olist = true;
  } else if (strcmp(key, "level") == 0) {
    // An unknown name is refused ("error: invalid level [%s]"): stored, it
    // would let no record through, errors included.
    const int level = log2_level_from_str(value);
    if (level < 0) refuse();
    log2_ioctl(NULL, LOG2_IOC_SET_LEVEL, level, 0);
    if (strcmp(value, "dbg") == 0 || strcmp(value, "verb") == 0) {
      log2_ioctl(NULL, LOG2_IOC_SET_TAGS_STR, (intptr_t) "time|tid|func", 0);
      console_setup();
    }
  } else if (strcmp(key, "ls_mode") == 0) {
    // The value is the start of a listed mode's name ("cp" that of the copy
    // modes); a word that starts none lists nothing, which would read as a
    // build without such modes: refused as the typo it is.
    static char modes[8192];
    libcdir_list_modes(value, modes, sizeof(modes));
    if (modes[0] == '\0') {
      libcdir_list_modes("", modes, sizeof(modes));
      std::string all = modes;
      while (!all.empty() && all.back() == '\n') all.pop_back();
      for (size_t nl; (nl = all.find('\n')) != std::string::npos;) all.replace(nl, 1, ", ");
      KMCP_LOG(LOG2_ERR,
               "error: invalid ls_mode [%s]: ls_mode= takes cp, sync or the start of a listed mode's name (%s)",
               value, all.c_str());
      refuse();
    }
    printf("supprots_mode:\n%s", modes);
    exit(0);
  } else {
    KMCP_LOG(LOG2_ERR, "error: unknown argument [%s]", key);
    kmcp_usage();
  }
}

// A setting the chosen mode has no use for is named in one line each, so
// that nobody takes it to have acted: olist= outside mode=ls, and filter=
// and param= with mode=statfs, which reads no tree and writes nothing
// (param= with mode=ls too).
void warn_unused_settings(void) {
  const char *mode = g_mode_text.c_str();
  if (g_given_olist && g_param.kind != CDIR_KIND_LS)
    KMCP_LOG(LOG2_WARN, "warning: olist= not used by mode=%s: only mode=ls writes a listing", mode);
  if (g_given_filter && g_param.kind == CDIR_KIND_STATFS)
    KMCP_LOG(LOG2_WARN, "warning: filter= not used by mode=statfs: it lists no entries");
  if (g_given_param && (g_param.kind == CDIR_KIND_STATFS || g_param.kind == CDIR_KIND_LS))
    KMCP_LOG(LOG2_WARN, "warning: param= not used by mode=%s: it writes no entries", mode);
}

// The command line as the log keeps it (g_app.cmdline, which start-up
// filled with the arguments as typed): every URL among the values without
// its password.
void hide_cmdline_secrets(int argc, char **argv) {
  std::vector<std::string> text(argv, argv + argc);
  std::vector<char *> use;
  for (std::string &arg : text) {
    const size_t eq = arg.find('=');
    const size_t at = eq == std::string::npos ? 0 : eq + 1;
    if (arg.find("://", at) != std::string::npos) arg = arg.substr(0, at) + kmcp_url_shown(arg.c_str() + at);
    use.push_back(arg.data());
  }
  use.push_back(nullptr);
  os_args_to_cmdline(argc, use.data(), g_app.cmdline, (int)sizeof(g_app.cmdline));
}

void free_param_strings(void) {
  librdir_param_t &r = g_param.i_rdir;
  char **owned[] = {&g_param.i_url, &g_param.o_url, &g_param.olist, &r.include,
                    &r.exclude,     &r.dir_include, &r.dir_exclude, &r.misc_exclude};
  for (char **slot : owned) {
    os_free(*slot);
    *slot = nullptr;
  }
  // The destination listing shares the source's pattern lists.
  g_param.o_rdir.include = g_param.o_rdir.exclude = nullptr;
  g_param.o_rdir.dir_include = g_param.o_rdir.dir_exclude = g_param.o_rdir.misc_exclude = nullptr;
  os_free(g_param.user_name);
  os_free(g_param.group_name);
  g_param.user_name = g_param.group_name = nullptr;
  os_free(g_bs_text);
  g_bs_text = nullptr;
  os_free(g_password_file);
  g_password_file = nullptr;
}

// A daemon URL written without a password takes the one of password_file=
// or KMCP_PASSWORD; the URL's own comes first.
void apply_password(void) {
  std::string pwd;
  if (kmcp_password_from(g_password_file, &pwd) != 0) refuse();
  for (char **slot : {&g_param.i_url, &g_param.o_url}) {
    if (*slot == nullptr || pwd.empty()) continue;
    std::string with = kmcp_url_with_password(*slot, pwd);
    replace_str(slot, with.c_str());
    std::fill(with.begin(), with.end(), '\0');
  }
  std::fill(pwd.begin(), pwd.end(), '\0');
}

// Runs before any other code of the program (the first constructor
// priority a program may use, ahead of every static initialiser): a stop
// signal that comes while the program starts is caught from here on and
// cancels the run like a later one, instead of ending the process by its
// default action before main's set-up reaches the platform's start-up.
// Only the loader's own work comes before it.
__attribute__((constructor(101))) void stop_signals_first() {
  g_app.panic_proc = kmcp_panic_proc;
  os_panic_init();
}

}  // namespace

int main(int argc, char **argv) {
  // Batches and file blocks pass through megabyte buffers.
  pl_malloc_keep_big_blocks();
  g_app.app_name = "kmcp";
  g_app.app_ver = KMCP_VER;
  g_app.app_ver_date = KMCP_DATE;
  g_app.app_desc = KMCP_DESC;
  g_app.app_notice = "Copies and synchronises directory trees, locally and with kmsd";
  g_app.ver_id = 0x01000800;
  g_app.app_conf_file = "kmcp.ini";
  g_app.panic_proc = kmcp_panic_proc;
  // Whatever start-up reports reaches the console in its final form.
  g_err_tty = isatty(fileno(stderr)) == 1;
  console_setup();
  app_opt_init(argc, argv);
  hide_cmdline_secrets(argc, argv);

  static char exe_dir[4096];
  static char ini_path[8192];
  os_exe_get_dir(exe_dir, sizeof(exe_dir));
  // The directory may end in "/": messages name the file as a path.
  const size_t dir_len = strlen(exe_dir);
  snprintf(ini_path, sizeof(ini_path), "%s%skmcp.ini", exe_dir, dir_len > 0 && exe_dir[dir_len - 1] == '/' ? "" : "/");

  log2_ioctl(NULL, LOG2_IOC_SET_LEVEL_STR, (intptr_t) "dbg", 0);
  log2_ioctl(NULL, LOG2_IOC_SET_TAGS_STR, (intptr_t) "time|tid|func", 0);
  // The new tags bring colour back: what reading the ini reports must reach
  // a console that is no terminal plain too.
  console_setup();
  // The file is optional: without one the built-in set-up stays, and no
  // line says a file is missing that nobody asked for.
  if (access(ini_path, F_OK) == 0) {
    // A misspelt key leaves its default in force: refused, as kmsd.ini's.
    if (log2_conf_check(ini_path, NULL) != 0) refuse();
    // A log file this user cannot open (one root's cron job made for
    // itself, say) is named in a warning and the run goes on: the work
    // asked for does not depend on it.
    log2_init(ini_path, NULL);
  }
  console_setup();
  KMCP_LOG(LOG2_DBG, "cmd=[%s]", g_app.cmdline);
  KMCP_LOG(LOG2_DBG, "ver=[%s] date=[%s]", KMCP_VER, KMCP_DATE);

  // kmps URLs need the TLS transport in the connection layer. A daemon that
  // closes its end mid-write costs a failed request, not the process: the
  // platform start-up has SIGPIPE ignored.
  ssl_net_register();
  libcdir_init();
  if (km_conf_check() != 0) refuse();
  libcdir_param_init(&g_param);
  g_param.console = 1;

  if (argc == 2 && (strcmp(argv[1], "-v") == 0 || strcmp(argv[1], "--version") == 0)) {
    printf(KMCP_VER "\n");
    exit(0);
  }
  if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "help") == 0))
    kmcp_usage(stdout, 0);

  // Each argument is read from a copy: the process's own strings lose the
  // URL passwords as soon as they are read, before any connection is made.
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--") == 0) continue;
    std::string arg = argv[i];
    apply_arg(arg.data());
    std::fill(arg.begin(), arg.end(), '\0');
  }
  kmcp_scrub_argv_passwords(argc, argv);
  if (g_param.i_url == nullptr) {
    // A bare "kmcp" asks for the usage; arguments without a source miss one.
    const bool writes = g_param.kind == CDIR_KIND_COPY || g_param.kind == CDIR_KIND_SYNC;
    if (argc > 1)
      KMCP_LOG(LOG2_ERR, "error: no source given: if=SOURCE names the tree %s",
               writes ? "to read (of=DESTINATION the one to write)" : "to work on");
    kmcp_usage();
  }
  apply_password();
  warn_unused_settings();
  // A sync compares blocks of sync_bs bytes, which bs must hold whole.
  if (g_param.kind == CDIR_KIND_SYNC && g_bs_text != nullptr && g_param.sync_bs > 0 &&
      g_param.bs % g_param.sync_bs != 0) {
    KMCP_LOG(LOG2_ERR, "error: invalid bs [%s]: a sync needs a multiple of %d", g_bs_text, g_param.sync_bs);
    refuse();
  }
  // A line redrawn in place is for a person at a terminal, and only while
  // no trace or listing shares that terminal.
  const bool out_lines = (g_param.flags & CDIR_FLAG_FILE_OPS) != 0 || g_param.kind == CDIR_KIND_LS;
  if (g_err_tty && !(out_lines && isatty(fileno(stdout)) == 1)) g_param.flags |= CDIR_FLAG_PROGRESS;

  // With the run's end line (the engine's), a log kept at info shows every
  // run and what it was asked to do.
  KMCP_LOG(LOG2_INFO | LOG2_NO_SHELL, "kmcp %s starts: %s", KMCP_VER, g_app.cmdline);
  int ret;
  libcdir_ctx_t *ctx = libcdir_open(&g_param);
  if (ctx != nullptr) {
    kmcp_set_running(ctx);
    ret = libcdir_wait_stop(ctx);
    // A signal from here on finds no context: the hook is done with it
    // before close frees it.
    kmcp_take_running();
    libcdir_close(ctx);
  } else {
    // On the console whatever quieted it (a stop signal keeps the entries'
    // records off it, not the run's one line), and in the log too.
    os_fprintf_color(stderr, g_err_tty ? 8 : 0, "error: %s\n", vperror_str(&g_param.err));
    KMCP_LOG(LOG2_ERR | LOG2_NO_SHELL, "error: %s", vperror_str(&g_param.err));
    const int eno = g_param.err_class != 0 ? g_param.err_class : libcdir_verr_2_eno(g_param.err.code);
    ret = eno == 0 ? 1 : -eno;
  }

  libcdir_exit();
  free_param_strings();
  KMCP_LOG(LOG2_DBG, "<== ret=%d\n", ret);
  log2_exit(NULL);
  app_exit();
  return ret;
}

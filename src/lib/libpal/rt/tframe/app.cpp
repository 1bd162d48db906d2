/*
 * Carries a process from start to shut-down around the hooks in g_app and the options in
 * g_app_opt. app_opt_init brings the platform up, records facts about the process and lets the
 * option procedure fill g_app_opt before app_opt_set acts on it. That stage settles logging, loads
 * the configuration, lays the option table over it and shows the banner, then either runs a
 * one-shot mode that ends the process or starts the program. app_exit runs the exit hook and
 * releases the option strings, so nothing may use them afterwards.
 */
#include "libpal/rt/tframe/app.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libpal/env/pl_env.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_daemon.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_misc.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/os/os_time.h"
#include "libpal/pal.h"
#include "libpal/pal_log.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"

app_opt_t g_app_opt;
int (*app_log_conf_proc)(const char *conf_path, const char *section);

int app_opt_init(int argc, char **argv) {
  PAL_LOG(LOG2_VERB, "==>");
  pl_init();
  os_thread_name_set("main");
  char now[64];
  os_get_now_time_type(6, now, sizeof now);
  os_setenv("proc_start_time", now, 1);
  os_setenv_fmt("pid", "%u", (unsigned)getpid());
  if (g_app.pre_init_proc != NULL) g_app.pre_init_proc();
  // Recorded before the option procedure sees argv, so the text keeps the arguments as passed even
  // if that procedure reorders them.
  if (argv != NULL) os_args_to_cmdline(argc, argv, g_app.cmdline, (int)sizeof g_app.cmdline);
  if (g_app.opt_proc != NULL) {
    g_app.opt_proc(argc, argv);
    app_opt_set();
  }
  PAL_LOG(LOG2_VERB, "<==");
  return 0;
}

// The executable's directory, the log defaults, the configuration path and
// the logging set-up read from that configuration.
static void app_init_env(char *exe_dir, int size) {
  PAL_LOG(LOG2_VERB, "==>");
  // A failure leaves an empty string, because the path joins here and in app_opt_set read the
  // buffer either way.
  if (os_exe_get_dir(exe_dir, size) != 0) exe_dir[0] = '\0';
  if (g_app_opt.chdir_exe && os_chdir(exe_dir) != 0)
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "os_chdir(%s) error: ", exe_dir);
  // Log settings are layered, later ones winning: these defaults, the configuration's "log"
  // section, KM_LOG_LEVEL, and finally the log_level option in app_opt_set. Moving a step changes
  // which source prevails.
  log2_ioctl(NULL, LOG2_IOC_SET_LEVEL_STR, (intptr_t) "info", 0);
  log2_ioctl(NULL, LOG2_IOC_SET_TAGS_STR, (intptr_t) "time|tid|func", 0);
  if (g_app_opt.conf_path == NULL) {
    PL_ASSERT_TXT(g_app.app_conf_file != NULL, "g_app.app_conf_file!=NULL");
    char path[4096];
    path_join(path, sizeof path, exe_dir, g_app.app_conf_file);
    // Copied to the heap because app_exit frees conf_path, while path lives only in this frame.
    g_app_opt.conf_path = os_strdup(path);
  }
  if (app_log_conf_proc != NULL && g_app_opt.conf_path != NULL) app_log_conf_proc(g_app_opt.conf_path, "log");
  const char *level = os_getenv("KM_LOG_LEVEL");
  if (level != NULL) log2_set_level_str(NULL, level);
  PAL_LOG(LOG2_VERB, "<==");
}

static void app_conf_dump(void) {
  if (g_app.conf_dump_proc == NULL) {
    PAL_LOG(LOG2_ERR, "g_app.conf_dump_proc = NULL!\n");
    return;
  }
  // The hook hands over ownership: its text is released with os_free and must come from that
  // allocator.
  char *text = g_app.conf_dump_proc();
  if (text != NULL) {
    printf("%s", text);
    fflush(stdout);
  }
  os_free(text);
}

int app_opt_set(void) {
  PAL_LOG(LOG2_VERB, "==>");
  PL_ASSERT_TXT(g_app.app_name != NULL, "g_app.app_name!=NULL");
  PL_ASSERT_TXT(g_app.app_desc != NULL, "g_app.app_desc!=NULL");
  PL_ASSERT_TXT(g_app.app_ver != NULL, "g_app.app_ver!=NULL");
  PL_ASSERT_TXT(g_app.app_ver_date != NULL, "g_app.app_ver_date!=NULL");
  char exe_dir[4096];
  app_init_env(exe_dir, sizeof exe_dir);
  if (g_app_opt.log_file != NULL) {
    log2_ioctl(NULL, LOG2_IOC_FILE_OPEN, (intptr_t)g_app_opt.log_file, (int)strlen(g_app_opt.log_file));
    log2_ioctl(NULL, LOG2_IOC_FILE_ENABLE, 1, 0);
  }
  if (g_app_opt.syslog_url != NULL) {
    log2_ioctl(NULL, LOG2_IOC_SYSLOG_URL, (intptr_t)g_app_opt.syslog_url, (int)strlen(g_app_opt.syslog_url));
    log2_ioctl(NULL, LOG2_IOC_SYSLOG_ENABLE, 1, 0);
  }
  if (g_app_opt.log_level != NULL) log2_set_level_str(NULL, g_app_opt.log_level);
  const char *conf_path = g_app_opt.conf_path;
  // With directory /opt/x and file app.ini, /opt/x/app.ini is tried first; if it does not exist,
  // conf_proc gets the plain app.ini. The stored conf_path stays unchanged.
  if (conf_path == NULL || os_access(conf_path, F_OK) != 0) {
    PAL_LOG(LOG2_VERB, "Load default %s\n", g_app.app_conf_file != NULL ? g_app.app_conf_file : "");
    conf_path = g_app.app_conf_file;
  }
  if (g_app.conf_proc != NULL) g_app.conf_proc(conf_path);
  // Applied after conf_proc so that options given at start prevail over the loaded configuration.
  if (g_app_opt.opt_tab != NULL) {
    os_opt_kv_apply(g_app_opt.opt_tab);
    os_opt_kv_free(g_app_opt.opt_tab);
  }
  app_baner();
  // The first option set wins, in the order dump, stdio shell, connect command. These modes exit
  // here, so start_proc, check_proc, the dump directory and daemonizing are never reached.
  if (g_app_opt.conf_dump) {
    app_conf_dump();
    exit(0);
  } else if (g_app_opt.shell_stdio) {
    PL_ASSERT_TXT(g_app.shell_stdio_loop != NULL, "g_app.shell_stdio_loop!=NULL");
    g_app.shell_stdio_loop(g_app_opt.shell_stdio);
    exit(0);
  } else if (g_app_opt.connect_cmd != NULL) {
    if (os_getenv_int("KM_SH_DBG") == 0) log2_ioctl(NULL, LOG2_IOC_SHELL_ENABLE, 0, 0);
    PL_ASSERT_TXT(g_app.shell_connet_cmd != NULL, "g_app.shell_connet_cmd!=NULL");
    g_app.shell_connet_cmd(g_app_opt.connect_target, g_app_opt.connect_num, g_app_opt.connect_cmd);
    exit(0);
  } else {
    if (g_app.start_proc != NULL) g_app.start_proc();
    // Only a negative result ends the process, with status 1; start_proc has already run by then.
    if (g_app.check_proc != NULL && g_app.check_proc() < 0) exit(1);
  }
  if (g_app_opt.need_root && !os_is_root()) PAL_LOG(LOG2_WARN, "%s privileges are required to run the program\n", "root");
  const char *dump_dir = g_app_opt.dump_dir;
  char dump_path[4096];
  // A relative directory is anchored at the executable, not the working directory: "dump" under
  // /opt/x becomes /opt/x/dump. NULL and "" are passed on unchanged.
  if (dump_dir != NULL && dump_dir[0] != '\0' && !path_is_absolute(dump_dir)) {
    path_join(dump_path, sizeof dump_path, exe_dir, dump_dir);
    dump_dir = dump_path;
  }
  os_painc_set_dump_dir(dump_dir, g_app.app_name);
  if (g_app_opt.daemon) {
    os_daemonize();
    os_thread_name_set("main");
  }
  return 0;
}

// NULL fields print as empty text. Name a, system linux, architecture x64, version 1.0, date D and
// description demo give "a-linux-x64 v1.0 (D) - demo".
char *app_baner_str(char *out, int size) {
  str_sprintf_s2(out, (unsigned)size, "%s-%s-%s v%s (%s) - %s", str_or_empty(g_app.app_name), str_or_empty(g_app.os_name),
                 str_or_empty(g_app.arch_name), str_or_empty(g_app.app_ver), str_or_empty(g_app.app_ver_date),
                 str_or_empty(g_app.app_desc));
  return out;
}

void app_baner(void) {
  char baner[256];
  app_baner_str(baner, sizeof baner);
  // Log and standard error are decided separately: quiet silences only the latter, and the command
  // line is logged only along with the banner.
  if (g_app_opt.daemon || g_app_opt.log_baner) {
    PAL_LOG(LOG2_DBG, "%s\n", baner);
    if (g_app_opt.log_cmdline)
      PAL_LOG(LOG2_DBG | LOG2_BSVNET, "cmdline=[%s] os=[%s]\n", g_app.cmdline, os_get_info_str());
  }
  if (!g_app_opt.quiet) {
    fprintf(stderr, "%s\n", baner);
    if (g_app.app_notice != NULL) fprintf(stderr, "%s\n", g_app.app_notice);
    if (g_app_opt.daemon) fprintf(stderr, "daemon startup is complete, press any key to continue\n");
    fflush(stderr);
  }
}

void app_exit(void) {
  void (*exit_proc)(void) = g_app.exit_proc;
  // Cleared before the call, so a second app_exit, even one made from inside the hook, does not
  // run it again.
  g_app.exit_proc = NULL;
  if (exit_proc != NULL) exit_proc();
  // A new owned string in app_opt_t must be listed here, or the memset below drops its last
  // pointer. opt_tab is absent because app_opt_set releases it.
  char **owned[] = {&g_app_opt.conf_path,      &g_app_opt.log_level, &g_app_opt.log_file, &g_app_opt.syslog_url,
                    &g_app_opt.connect_cmd,    &g_app_opt.opt_str1,  &g_app_opt.connect_target,
                    &g_app_opt.opt_str2,       &g_app_opt.opt_str3,  &g_app_opt.opt_str4,
                    &g_app_opt.dump_dir,       &g_app_opt.opt_str5};
  for (char **s : owned) os_free(*s);
  memset(&g_app_opt, 0, sizeof g_app_opt);
  os_thread_name_del();
  pl_exit();
}

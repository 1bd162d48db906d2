// Sides on a real kmsd for end-to-end runs: two daemons per transport (one
// serving the source trees, one the destination trees, so that rr moves its
// data through kmcp), the URL of each side of a run, and the display forms
// of a side's root that the trace and the listing print, so that runs of
// different side combinations compare as text.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "kmsd/kmsd_daemon.h"
#include "support/kmcp_run.h"

namespace remote_e2e {

inline constexpr const char *kUser = "alice";
inline constexpr const char *kPwd = "Rem0te-pw";
inline std::string UserTable() { return std::string("[") + kUser + "]\npwd=" + kPwd + "\nowners=1\n"; }

// Which sides of a run are on a daemon: the first letter the source, the
// second the destination.
enum class Combo { kLL, kLR, kRL, kRR };

inline const char *ComboName(Combo c) {
  switch (c) {
    case Combo::kLL: return "ll";
    case Combo::kLR: return "lr";
    case Combo::kRL: return "rl";
    case Combo::kRR: return "rr";
  }
  return "?";
}
inline bool SrcRemote(Combo c) { return c == Combo::kRL || c == Combo::kRR; }
inline bool DstRemote(Combo c) { return c == Combo::kLR || c == Combo::kRR; }

struct Transport {
  const char *name;
  bool tls;
  const char *pack;  // the URL's codec
};

inline const Transport kKmpLz4{"kmp_lz4", false, "lz4"};
inline const Transport kKmpsLz4{"kmps_lz4", true, "lz4"};
inline const Transport kKmpNone{"kmp_none", false, "none"};

// The daemon's URL of path (relative to its root, no leading "/"), with the
// credentials and the query pairs given.
inline std::string DaemonUrl(const kmsd_e2e::Daemon &d, bool tls, const std::string &path, const std::string &query,
                             bool with_pwd = true) {
  return std::string(tls ? "kmps" : "kmp") + "://" + kUser + (with_pwd ? std::string(":") + kPwd : "") +
         "@127.0.0.1:" + std::to_string(tls ? d.tls_port() : d.port()) + "/" + path +
         (query.empty() ? "" : "?" + query);
}

// One side of a run: where its tree lies on this machine, the argument that
// names it, and the forms of its root a run may print (longest first).
struct Side {
  std::string local;
  std::string arg;
  std::vector<std::string> shown;
};

// Replaces every printed form of the two roots with "SRC" and "DST".
inline std::string Normalise(std::string text, const Side &src, const Side &dst) {
  for (const Side *s : {&dst, &src}) {
    const char *token = s == &dst ? "DST" : "SRC";
    for (const std::string &form : s->shown) {
      for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + 3))
        text.replace(at, form.size(), token);
    }
  }
  return text;
}

// The source and destination daemons of one transport, started on first
// use and stopped (by process id) when the test program ends.
class Daemons {
 public:
  // nullptr when they could not be started; *why says what failed.
  static Daemons *Get(bool tls, std::string *why) {
    static std::unique_ptr<Daemons> plain, secure;
    std::unique_ptr<Daemons> &slot = tls ? secure : plain;
    if (!slot) {
      slot.reset(new Daemons(tls));
      if (!slot->src.Start() || !slot->dst.Start()) slot->failed = slot->src.StartFailure() + slot->dst.StartFailure();
    }
    *why = slot->failed;
    return slot->failed.empty() ? slot.get() : nullptr;
  }

  // Fresh, distinct case directories <case>/src and <case>/dst below the two
  // roots, and the sides that name them for combination c.
  void Layout(Combo c, const Transport &tp, const std::string &query, Side *s, Side *d) {
    const std::string name = "c" + std::to_string(++cases_);
    MakeDir(src.root() + "/" + name);
    MakeDir(dst.root() + "/" + name);
    Fill(s, src, tp, name + "/src", query, SrcRemote(c));
    Fill(d, dst, tp, name + "/dst", query, DstRemote(c));
  }

  kmsd_e2e::Daemon src;
  kmsd_e2e::Daemon dst;

 private:
  explicit Daemons(bool tls) : src(Opts(tls)), dst(Opts(tls)) {}
  static kmsd_e2e::DaemonOptions Opts(bool tls) {
    kmsd_e2e::DaemonOptions o;
    o.users = UserTable();
    o.tls = tls;
    return o;
  }
  static void Fill(Side *side, const kmsd_e2e::Daemon &d, const Transport &tp, const std::string &rel,
                   const std::string &query, bool remote) {
    side->local = d.root() + "/" + rel;
    std::string q = std::string("pack=") + tp.pack + (query.empty() ? "" : "&" + query);
    side->arg = remote ? DaemonUrl(d, tp.tls, rel, q) : side->local;
    side->shown = {side->local};
    if (remote) side->shown = {DaemonUrl(d, tp.tls, rel, q), DaemonUrl(d, tp.tls, rel, q, false),
                               DaemonUrl(d, tp.tls, rel, ""), DaemonUrl(d, tp.tls, rel, "", false), "/" + rel};
  }

  std::string failed;
  int cases_ = 0;
};

// Why remote runs cannot be checked here, or "" when they can: kmsd and
// kmcp built, openssl for kmps, and a kmcp that takes a remote side at all.
inline std::string RemoteUnavailable(bool tls) {
  if (!KmcpBuilt()) return "kmcp is not built";
  if (!kmsd_e2e::Daemon::Built()) return "kmsd is not built for this target";
  if (tls && !kmsd_e2e::Daemon::HaveOpenssl()) return "no openssl command to make the daemon's certificate";
  std::string why;
  Daemons *d = Daemons::Get(tls, &why);
  if (d == nullptr) return "the daemons did not start: " + why;
  static int supported = -1;
  if (supported < 0) {
    const KmcpResult r =
        RunKmcp({"mode=ls", "if=" + DaemonUrl(d->src, tls, "", ""), "olist=none", "level=err"});
    supported = r.err.find("remote side not supported yet") == std::string::npos ? 1 : 0;
  }
  return supported == 1 ? "" : "this kmcp refuses remote sides (\"remote side not supported yet\")";
}

}  // namespace remote_e2e

#include "modules/monitoring/snmp.h"

// clang-format off
#ifdef _WIN32
// First: it defines WIN32, the name net-snmp's headers test for Windows (GCC leaves it undefined
// in strict C++ modes).
#include <winsock2.h>
#include <ws2tcpip.h>
#endif
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>
#include <net-snmp/library/snmpusm.h>
// clang-format on
#ifndef _WIN32
#include <poll.h>
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/file.h"
#include "core/strings.h"
#include "logger/logger.h"
#include "modules/monitoring/checks.h"

namespace tlx::modules::monitoring {

namespace {

using steady = std::chrono::steady_clock;

constexpr const char* kSysUpTime = ".1.3.6.1.2.1.1.3.0";
constexpr const char* kSysName = ".1.3.6.1.2.1.1.5.0";
constexpr const char* kProcessorLoad = ".1.3.6.1.2.1.25.3.3.1.2.1";
const oid kRequested[4][12] = {{1, 3, 6, 1, 2, 1, 1, 1, 0},
                               {1, 3, 6, 1, 2, 1, 1, 3, 0},
                               {1, 3, 6, 1, 2, 1, 1, 5, 0},
                               {1, 3, 6, 1, 2, 1, 25, 3, 3, 1, 2, 1}};
const size_t kRequestedLen[4] = {9, 9, 9, 12};
// usmHMACSHA1AuthProtocol and usmAESPrivProtocol, which the library compares by value: its own
// copies are data that the Linux build does not link.
oid kHmacSha1Auth[] = {1, 3, 6, 1, 6, 3, 10, 1, 1, 3};
oid kAes128Priv[] = {1, 3, 6, 1, 6, 3, 10, 1, 2, 4};

// net-snmp keeps process-wide state that its single-session calls still touch: the USM user
// list, the engine time cache, request ids. Every library call holds this lock; the waits for
// the network happen outside it.
std::mutex& lib_mu() {
  static std::mutex mu;
  return mu;
}

std::mutex& dir_mu() {
  static std::mutex mu;
  return mu;
}
std::string& configured_dir() {
  static std::string dir;
  return dir;
}

// Once per process, before the first session: no config files, no MIB files, no persistent
// state read or written, nothing on stderr, and a persistent directory of ours, never
// /var/lib/snmp.
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::string dir;
    {
      std::lock_guard lk(dir_mu());
      if (configured_dir().empty())
        configured_dir() = (std::filesystem::temp_directory_path() / "telvarinox-agent-snmp").string();
      dir = configured_dir();
    }
    // Closed to others (on Windows: open to the system and administrators only); on Linux also
    // when it was there before.
    (void)core::make_dirs(dir, 0700);
#ifndef _WIN32
    ::chmod(dir.c_str(), 0700);
#endif
#ifndef NETSNMP_DISABLE_MIB_LOADING
    // An empty directory of MIB modules: numeric OIDs only. (A library built without MIB
    // loading, as the Windows one, reads none anyway.)
    const std::string mibs = core::join_path(dir, "no-mibs");
    (void)core::make_dirs(mibs, 0700);
#endif
    std::lock_guard lk(lib_mu());
    // Winsock for the library's sockets ("Unknown host" for every peer otherwise); counted once
    // per process and never undone, as curl's.
    SOCK_STARTUP;
    snmp_disable_log();
    if (auto* h = netsnmp_register_loghandler(NETSNMP_LOGHANDLER_NONE, LOG_DEBUG)) netsnmp_enable_this_loghandler(h);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_ERRORS, 0);
    netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_WARNINGS, 0);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_QUICK_PRINT, 1);
    set_persistent_directory(dir.c_str());
#ifndef NETSNMP_DISABLE_MIB_LOADING
    netsnmp_set_mib_directory(mibs.c_str());
#endif
    init_snmp("telvarinox-agent");
  });
}

// Waits up to ms for a datagram on the session's socket.
bool readable(int fd, int ms) {
#ifdef _WIN32
  WSAPOLLFD p{static_cast<SOCKET>(fd), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, ms) > 0;
#else
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
#endif
}

std::string oid_text(const oid* name, size_t len) {
  std::string out;
  for (size_t i = 0; i < len; ++i) out += "." + std::to_string(name[i]);
  return out;
}

struct Binding {
  std::string oid;
  u_char type = 0;
  long integer = 0;
  std::string text;
};

// One request's outcome, filled by the library's callback on this thread.
struct Exchange {
  bool done = false;
  int op = 0;
  int command = 0;
  int report = 0;  // SNMPERR_* of a report
  std::vector<u_char> engine_id;
  std::vector<Binding> vars;
};

int on_reply(int op, netsnmp_session*, int, netsnmp_pdu* pdu, void* magic) {
  auto* ex = static_cast<Exchange*>(magic);
  if (op == NETSNMP_CALLBACK_OP_RESEND || op == NETSNMP_CALLBACK_OP_CONNECT) return 1;
  ex->done = true;
  ex->op = op;
  if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || pdu == nullptr) return 1;
  ex->command = pdu->command;
  if (pdu->command == SNMP_MSG_REPORT) ex->report = snmpv3_get_report_type(pdu);
  if (pdu->securityEngineID != nullptr)
    ex->engine_id.assign(pdu->securityEngineID, pdu->securityEngineID + pdu->securityEngineIDLen);
  for (auto* v = pdu->variables; v != nullptr; v = v->next_variable) {
    Binding b;
    b.oid = oid_text(v->name, v->name_length);
    b.type = v->type;
    if ((v->type == ASN_INTEGER || v->type == ASN_TIMETICKS) && v->val.integer != nullptr) b.integer = *v->val.integer;
    if (v->type == ASN_OCTET_STR && v->val.string != nullptr)
      b.text.assign(reinterpret_cast<const char*>(v->val.string), v->val_len);
    ex->vars.push_back(std::move(b));
  }
  return 1;
}

std::string session_error(void* sp) {
  char* text = nullptr;
  int liberr = 0, syserr = 0;
  snmp_sess_error(sp, &liberr, &syserr, &text);
  std::string out = text != nullptr ? text : "unknown error";
  std::free(text);
  return out;
}

// Sends pdu (owned from here on) and waits for its answer, its timeout, or the end of ctx.
core::Status exchange(const core::Context& ctx, void* sp, netsnmp_pdu* pdu, Exchange& ex, int retries) {
  int fd = -1;
  {
    std::lock_guard lk(lib_mu());
    if (snmp_sess_async_send(sp, pdu, on_reply, &ex) == 0) {
      std::string why = session_error(sp);
      snmp_free_pdu(pdu);
      return core::fail(why);
    }
    if (auto* t = snmp_sess_transport(sp)) fd = t->sock;
  }
  while (!ex.done) {
    if (auto e = ctx.err()) return core::fail(*e);
    // Short slices: a cancelled context ends the wait promptly.
    const bool ready = readable(fd, 50);
    std::lock_guard lk(lib_mu());
    if (ready) {
      netsnmp_large_fd_set set;
#ifdef _WIN32
      netsnmp_large_fd_set_init(&set, 1);  // a list of sockets there, not a bit per descriptor
#else
      netsnmp_large_fd_set_init(&set, fd + 1);
#endif
      NETSNMP_LARGE_FD_SET(fd, &set);
      snmp_sess_read2(sp, &set);
      netsnmp_large_fd_set_cleanup(&set);
    }
    if (!ex.done) snmp_sess_timeout(sp);
  }
  if (ex.op == NETSNMP_CALLBACK_OP_TIMED_OUT)
    return core::fail("request timeout (after " + std::to_string(retries) + " retries)");
  if (ex.op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE) {
    std::lock_guard lk(lib_mu());
    return core::fail(session_error(sp));
  }
  return {};
}

// The USM user of one session, keyed by (engine id, name) in the library's process-wide list.
// It is made from this check's passphrases and removed again afterwards, so that a changed
// password takes effect on the next check and no key outlives its check.
class UsmUser {
 public:
  UsmUser() = default;
  UsmUser(const UsmUser&) = delete;
  UsmUser& operator=(const UsmUser&) = delete;
  ~UsmUser() {
    if (!made_) return;
    std::lock_guard lk(lib_mu());
    remove_locked(engine_, name_);
  }

  // Called with lib_mu held.
  core::Status make_locked(netsnmp_session* s) {
    engine_.assign(s->securityEngineID, s->securityEngineID + s->securityEngineIDLen);
    name_ = s->securityName != nullptr ? s->securityName : "";
    remove_locked(engine_, name_);
    s->flags &= ~SNMP_FLAGS_USER_CREATED;
    const int rc = create_user_from_session(s);
    made_ = true;
    if (rc != SNMPERR_SUCCESS || usm_get_user(engine_.data(), engine_.size(), const_cast<char*>(name_.c_str())) == nullptr)
      return core::fail("USM: unable to create the user");
    return {};
  }

 private:
  static void remove_locked(std::vector<u_char>& engine, const std::string& name) {
    while (auto* u = usm_get_user(engine.data(), engine.size(), const_cast<char*>(name.c_str()))) {
      usm_remove_user(u);
      usm_free_user(u);
    }
  }
  bool made_ = false;
  std::vector<u_char> engine_;
  std::string name_;
};

// Two checks of the same engine and user must not swap each other's keys in the shared list.
std::shared_ptr<std::mutex> engine_user_lock(const std::vector<u_char>& engine, const std::string& user) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::string key(engine.begin(), engine.end());
  key += '\0' + user;
  std::lock_guard lk(mu);
  std::erase_if(locks, [](const auto& e) { return e.second.expired(); });
  auto& w = locks[key];
  auto l = w.lock();
  if (!l) {
    l = std::make_shared<std::mutex>();
    w = l;
  }
  return l;
}

struct SessionCloser {
  void* sp = nullptr;
  ~SessionCloser() {
    if (sp == nullptr) return;
    std::lock_guard lk(lib_mu());
    snmp_sess_close(sp);
  }
};

core::Result<std::vector<u_char>> localize_ku(const std::string& pass, const char* what) {
  if (pass.size() < USM_LENGTH_P_MIN)
    return core::fail(std::string(what) + " passphrase is shorter than " + std::to_string(USM_LENGTH_P_MIN) +
                      " characters");
  std::vector<u_char> ku(USM_AUTH_KU_LEN);
  size_t len = ku.size();
  if (generate_Ku(kHmacSha1Auth, OID_LENGTH(kHmacSha1Auth),
                  reinterpret_cast<const u_char*>(pass.data()), pass.size(), ku.data(), &len) != SNMPERR_SUCCESS)
    return core::fail(std::string("cannot derive the ") + what + " key");
  ku.resize(len);
  return ku;
}

}  // namespace

#ifdef _WIN32
core::Status snmpLibrary() { return {}; }
#endif

bool snmpSetPersistentDir(const std::string& dir) {
  std::lock_guard lk(dir_mu());
  if (configured_dir().empty()) configured_dir() = dir;
  return configured_dir() == dir;
}

SnmpTarget snmpTarget(const ServiceCheck& c) {
  SnmpTarget t;
  const int port = c.Port != 0 ? c.Port : 161;
  t.peer = c.Host.find(':') != std::string::npos ? "udp6:[" + c.Host + "]:" + std::to_string(port)
                                                 : "udp:" + c.Host + ":" + std::to_string(port);
  t.v3 = core::to_lower(c.SnmpVersion) == "v3" && !c.SnmpV3User.empty();
  t.timeout = std::chrono::seconds(c.Timeout > 0 ? c.Timeout : 5);
  return t;
}

DeviceCheckOutcome ServiceChecker::checkSNMP(const core::Context& ctx, const ServiceCheck& c) const {
  // The library draws request ids and USM salts from OpenSSL's per-thread generator.
  OpenSSLThreadState release_tls_state;
  const SnmpTarget t = snmpTarget(c);
  auto fail = [&](const std::string& text, double ms) {
    return DeviceCheckOutcome{result(c, "snmp", "critical", "E-AP-21011: " + text, ms), {}};
  };
  if (auto lib = snmpLibrary(); !lib) return fail("snmp connect: " + lib.error().text(), 0);
  init_once();
  if (c.Host.empty()) return fail("snmp connect: no host configured", 0);
  if (c.Host.find_first_of(" \t\r\n[]") != std::string::npos || c.Port < 0 || c.Port > 65535)
    return fail("snmp connect: invalid address " + hostPort(c.Host, c.Port), 0);

  // Kept until the session is closed: the library holds pointers to them while requests are open.
  // The user goes before the lock of its engine and name is released.
  Exchange probe, get;
  SessionCloser session;
  std::shared_ptr<std::mutex> same_user;
  std::unique_lock<std::mutex> same_user_lock;
  UsmUser user;

  netsnmp_session s;
  std::string community = c.Community;
  std::optional<std::vector<u_char>> auth_ku, priv_ku;
  if (t.v3) {
    auto a = localize_ku(c.SnmpV3AuthPass, "authentication");
    if (!a) return fail("snmp connect: " + a.error().text(), 0);
    auto p = localize_ku(c.SnmpV3PrivPass, "privacy");
    if (!p) return fail("snmp connect: " + p.error().text(), 0);
    auth_ku = std::move(*a);
    priv_ku = std::move(*p);
  }
  const auto start = steady::now();
  {
    std::lock_guard lk(lib_mu());
    snmp_sess_init(&s);
    s.peername = const_cast<char*>(t.peer.c_str());
    s.timeout = static_cast<long>(std::chrono::microseconds(t.timeout).count());
    s.retries = t.retries;
    if (t.v3) {
      s.version = SNMP_VERSION_3;
      s.securityModel = SNMP_SEC_MODEL_USM;
      s.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV;
      s.securityName = const_cast<char*>(c.SnmpV3User.c_str());
      s.securityNameLen = c.SnmpV3User.size();
      s.securityAuthProto = kHmacSha1Auth;
      s.securityAuthProtoLen = OID_LENGTH(kHmacSha1Auth);
      std::memcpy(s.securityAuthKey, auth_ku->data(), auth_ku->size());
      s.securityAuthKeyLen = auth_ku->size();
      s.securityPrivProto = kAes128Priv;
      s.securityPrivProtoLen = OID_LENGTH(kAes128Priv);
      std::memcpy(s.securityPrivKey, priv_ku->data(), priv_ku->size());
      s.securityPrivKeyLen = priv_ku->size();
      // Engine discovery happens below, where the context can end it.
      s.flags |= SNMP_FLAGS_DONT_PROBE;
    } else {
      s.version = SNMP_VERSION_2c;
      s.community = reinterpret_cast<u_char*>(community.data());
      s.community_len = community.size();
    }
    session.sp = snmp_sess_open(&s);
    core::wipe(s.securityAuthKey, sizeof s.securityAuthKey);
    core::wipe(s.securityPrivKey, sizeof s.securityPrivKey);
    if (session.sp == nullptr) {
      const char* why = snmp_api_errstring(s.s_snmp_errno);
      return fail(std::string("snmp connect: ") + (why != nullptr ? why : "cannot open the session"), 0);
    }
    // Opening clears the flag; without it the first send would probe synchronously.
    if (t.v3) snmp_sess_session(session.sp)->flags |= SNMP_FLAGS_DONT_PROBE;
  }
  if (auth_ku) core::wipe(auth_ku->data(), auth_ku->size());
  if (priv_ku) core::wipe(priv_ku->data(), priv_ku->size());
  core::wipe(community);

  auto get_failed = [&](const std::string& why) {
    double ms = std::chrono::duration<double, std::milli>(steady::now() - start).count();
    return fail("snmp get: " + why, ms);
  };

  if (t.v3) {
    // Discovery: an unauthenticated, empty request that the agent answers with a report
    // carrying its engine id.
    netsnmp_pdu* pdu = nullptr;
    {
      std::lock_guard lk(lib_mu());
      pdu = snmp_pdu_create(SNMP_MSG_GET);
      pdu->version = SNMP_VERSION_3;
      pdu->securityName = strdup("");
      pdu->securityNameLen = 0;
      pdu->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
      pdu->securityModel = SNMP_SEC_MODEL_USM;
    }
    if (auto st = exchange(ctx, session.sp, pdu, probe, t.retries); !st) return get_failed(st.error().text());
    if (probe.engine_id.empty()) return get_failed("unable to determine the remote engine ID");
    same_user = engine_user_lock(probe.engine_id, c.SnmpV3User);
    same_user_lock = std::unique_lock(*same_user);
    std::lock_guard lk(lib_mu());
    netsnmp_session* live = snmp_sess_session(session.sp);
    for (auto* field : {&live->securityEngineID, &live->contextEngineID}) {
      std::free(*field);
      *field = static_cast<u_char*>(std::malloc(probe.engine_id.size()));
      std::memcpy(*field, probe.engine_id.data(), probe.engine_id.size());
    }
    live->securityEngineIDLen = live->contextEngineIDLen = probe.engine_id.size();
    auto st = user.make_locked(live);
    // The session's own copies of the keys are needed no longer: the user holds them now.
    core::wipe(live->securityAuthKey, sizeof live->securityAuthKey);
    core::wipe(live->securityPrivKey, sizeof live->securityPrivKey);
    if (!st) return get_failed(st.error().text());
  }

  netsnmp_pdu* pdu = nullptr;
  {
    std::lock_guard lk(lib_mu());
    pdu = snmp_pdu_create(SNMP_MSG_GET);
    for (size_t i = 0; i < 4; ++i) snmp_add_null_var(pdu, kRequested[i], kRequestedLen[i]);
  }
  auto st = exchange(ctx, session.sp, pdu, get, t.retries);
  const double ms = std::chrono::duration<double, std::milli>(steady::now() - start).count();
  if (!st) return fail("snmp get: " + st.error().text(), ms);
  if (get.command == SNMP_MSG_REPORT) {
    const char* why = snmp_api_errstring(get.report);
    return fail(std::string("snmp get: ") + (why != nullptr ? why : "report received"), ms);
  }

  std::string name;
  std::optional<double> uptime, load;
  for (const auto& b : get.vars) {
    if (b.oid == kSysUpTime && b.type == ASN_TIMETICKS) uptime = static_cast<double>(static_cast<uint32_t>(b.integer)) / 100.0;
    if (b.oid == kSysName && b.type == ASN_OCTET_STR) name = b.text;
    if (b.oid == kProcessorLoad && b.type == ASN_INTEGER) load = static_cast<double>(b.integer);
  }
  DeviceCheckOutcome out{result(c, "snmp", "ok", formatf("SNMP ok (%s, %.0fms)", name.c_str(), ms), ms), {}};
  out.Metrics.push_back({c.DeviceId, "snmp", "latency_ms", ms, "ms"});
  if (uptime && *uptime > 0) out.Metrics.push_back({c.DeviceId, "snmp", "uptime_seconds", *uptime, "s"});
  if (load) out.Metrics.push_back({c.DeviceId, "snmp", "cpu_percent", *load, "%"});
  return out;
}

}  // namespace tlx::modules::monitoring

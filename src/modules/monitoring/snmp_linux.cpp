// libnetsnmp is opened on the first SNMP check, not at start. These definitions stand in for the
// library's own functions that the checks call; each forwards to the real one. checkSNMP asks
// snmpLibrary() first, so none of them is reached without the library.
// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>
#include <net-snmp/library/snmpusm.h>
// clang-format on

#include "core/shared_library.h"
#include "modules/monitoring/snmp.h"

namespace {

struct Api {
  decltype(&::create_user_from_session) create_user_from_session = nullptr;
  decltype(&::generate_Ku) generate_Ku = nullptr;
  decltype(&::init_snmp) init_snmp = nullptr;
  decltype(&::netsnmp_ds_set_boolean) netsnmp_ds_set_boolean = nullptr;
  decltype(&::netsnmp_ds_set_int) netsnmp_ds_set_int = nullptr;
  decltype(&::netsnmp_enable_this_loghandler) netsnmp_enable_this_loghandler = nullptr;
  decltype(&::netsnmp_large_fd_set_cleanup) netsnmp_large_fd_set_cleanup = nullptr;
  decltype(&::netsnmp_large_fd_set_init) netsnmp_large_fd_set_init = nullptr;
  decltype(&::netsnmp_large_fd_setfd) netsnmp_large_fd_setfd = nullptr;
  decltype(&::netsnmp_register_loghandler) netsnmp_register_loghandler = nullptr;
  decltype(&::netsnmp_set_mib_directory) netsnmp_set_mib_directory = nullptr;
  decltype(&::set_persistent_directory) set_persistent_directory = nullptr;
  decltype(&::snmp_add_null_var) snmp_add_null_var = nullptr;
  decltype(&::snmp_api_errstring) snmp_api_errstring = nullptr;
  decltype(&::snmp_disable_log) snmp_disable_log = nullptr;
  decltype(&::snmp_free_pdu) snmp_free_pdu = nullptr;
  decltype(&::snmp_pdu_create) snmp_pdu_create = nullptr;
  decltype(&::snmp_sess_async_send) snmp_sess_async_send = nullptr;
  decltype(&::snmp_sess_close) snmp_sess_close = nullptr;
  decltype(&::snmp_sess_error) snmp_sess_error = nullptr;
  decltype(&::snmp_sess_init) snmp_sess_init = nullptr;
  decltype(&::snmp_sess_open) snmp_sess_open = nullptr;
  decltype(&::snmp_sess_read2) snmp_sess_read2 = nullptr;
  decltype(&::snmp_sess_session) snmp_sess_session = nullptr;
  decltype(&::snmp_sess_timeout) snmp_sess_timeout = nullptr;
  decltype(&::snmp_sess_transport) snmp_sess_transport = nullptr;
  decltype(&::snmpv3_get_report_type) snmpv3_get_report_type = nullptr;
  decltype(&::usm_free_user) usm_free_user = nullptr;
  decltype(&::usm_get_user) usm_get_user = nullptr;
  decltype(&::usm_remove_user) usm_remove_user = nullptr;
};

struct Loaded {
  Api api;
  tlx::core::Status status;
};

const Loaded& loaded() {
  static const Loaded l = [] {
    Loaded r;
#define TLX_SNMP(f) tlx::core::symbol(r.api.f, #f)
    r.status = tlx::core::open_library(
        "libnetsnmp.so.40",
        {TLX_SNMP(create_user_from_session), TLX_SNMP(generate_Ku), TLX_SNMP(init_snmp),
         TLX_SNMP(netsnmp_ds_set_boolean), TLX_SNMP(netsnmp_ds_set_int), TLX_SNMP(netsnmp_enable_this_loghandler),
         TLX_SNMP(netsnmp_large_fd_set_cleanup), TLX_SNMP(netsnmp_large_fd_set_init), TLX_SNMP(netsnmp_large_fd_setfd),
         TLX_SNMP(netsnmp_register_loghandler), TLX_SNMP(netsnmp_set_mib_directory), TLX_SNMP(set_persistent_directory),
         TLX_SNMP(snmp_add_null_var), TLX_SNMP(snmp_api_errstring), TLX_SNMP(snmp_disable_log), TLX_SNMP(snmp_free_pdu),
         TLX_SNMP(snmp_pdu_create), TLX_SNMP(snmp_sess_async_send), TLX_SNMP(snmp_sess_close), TLX_SNMP(snmp_sess_error),
         TLX_SNMP(snmp_sess_init), TLX_SNMP(snmp_sess_open), TLX_SNMP(snmp_sess_read2), TLX_SNMP(snmp_sess_session),
         TLX_SNMP(snmp_sess_timeout), TLX_SNMP(snmp_sess_transport), TLX_SNMP(snmpv3_get_report_type),
         TLX_SNMP(usm_free_user), TLX_SNMP(usm_get_user), TLX_SNMP(usm_remove_user)});
#undef TLX_SNMP
    return r;
  }();
  return l;
}

const Api& api() { return loaded().api; }

}  // namespace

namespace tlx::modules::monitoring {

core::Status snmpLibrary() { return loaded().status; }

}  // namespace tlx::modules::monitoring

extern "C" {

int create_user_from_session(netsnmp_session* s) { return api().create_user_from_session(s); }
int generate_Ku(const oid* hashtype, u_int hashtype_len, const u_char* p, size_t pplen, u_char* ku, size_t* kulen) {
  return api().generate_Ku(hashtype, hashtype_len, p, pplen, ku, kulen);
}
void init_snmp(const char* type) { api().init_snmp(type); }
int netsnmp_ds_set_boolean(int storeid, int which, int value) { return api().netsnmp_ds_set_boolean(storeid, which, value); }
int netsnmp_ds_set_int(int storeid, int which, int value) { return api().netsnmp_ds_set_int(storeid, which, value); }
void netsnmp_enable_this_loghandler(netsnmp_log_handler* h) { api().netsnmp_enable_this_loghandler(h); }
void netsnmp_large_fd_set_cleanup(netsnmp_large_fd_set* set) { api().netsnmp_large_fd_set_cleanup(set); }
void netsnmp_large_fd_set_init(netsnmp_large_fd_set* set, int size) { api().netsnmp_large_fd_set_init(set, size); }
void netsnmp_large_fd_setfd(int fd, netsnmp_large_fd_set* set) { api().netsnmp_large_fd_setfd(fd, set); }
netsnmp_log_handler* netsnmp_register_loghandler(int type, int pri) { return api().netsnmp_register_loghandler(type, pri); }
void netsnmp_set_mib_directory(const char* dir) { api().netsnmp_set_mib_directory(dir); }
void set_persistent_directory(const char* dir) { api().set_persistent_directory(dir); }
netsnmp_variable_list* snmp_add_null_var(netsnmp_pdu* pdu, const oid* name, size_t len) {
  return api().snmp_add_null_var(pdu, name, len);
}
const char* snmp_api_errstring(int err) { return api().snmp_api_errstring(err); }
void snmp_disable_log() { api().snmp_disable_log(); }
void snmp_free_pdu(netsnmp_pdu* pdu) { api().snmp_free_pdu(pdu); }
netsnmp_pdu* snmp_pdu_create(int type) { return api().snmp_pdu_create(type); }
int snmp_sess_async_send(void* sp, netsnmp_pdu* pdu, netsnmp_callback cb, void* magic) {
  return api().snmp_sess_async_send(sp, pdu, cb, magic);
}
int snmp_sess_close(void* sp) { return api().snmp_sess_close(sp); }
void snmp_sess_error(void* sp, int* liberr, int* syserr, char** text) { api().snmp_sess_error(sp, liberr, syserr, text); }
void snmp_sess_init(netsnmp_session* s) { api().snmp_sess_init(s); }
void* snmp_sess_open(netsnmp_session* s) { return api().snmp_sess_open(s); }
int snmp_sess_read2(void* sp, netsnmp_large_fd_set* set) { return api().snmp_sess_read2(sp, set); }
netsnmp_session* snmp_sess_session(void* sp) { return api().snmp_sess_session(sp); }
void snmp_sess_timeout(void* sp) { api().snmp_sess_timeout(sp); }
netsnmp_transport* snmp_sess_transport(void* sp) { return api().snmp_sess_transport(sp); }
int snmpv3_get_report_type(netsnmp_pdu* pdu) { return api().snmpv3_get_report_type(pdu); }
struct usmUser* usm_free_user(struct usmUser* u) { return api().usm_free_user(u); }
struct usmUser* usm_get_user(const u_char* engine, size_t len, const char* name) { return api().usm_get_user(engine, len, name); }
struct usmUser* usm_remove_user(struct usmUser* u) { return api().usm_remove_user(u); }

}  // extern "C"

// The peers of the monitoring test under Wine that the Linux tests serve themselves, as one Linux
// process on loopback: the Synology DSM stand-in (HTTPS), and a website over HTTP and over HTTPS
// with a certificate from a test CA, whose certificate lands in DIR/test-ca.pem.
//   linux_standins DIR    prints "dsm PORT", "web PORT", "tls PORT" and serves until SIGTERM
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "core/file.h"
#include "support/fake_dsm.h"
#include "support/test_certs.h"

using namespace tlx::testsupport;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: linux_standins DIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  // A name of its own: a CA of an earlier run with the same name, left in a prefix, would be
  // taken for this one's issuer.
  const TestCert ca = make_cert({.cn = "telvarinox test CA " + std::to_string(::getpid()), .is_ca = true});
  const TestCert leaf = make_cert({.cn = "127.0.0.1", .alt_names = {"IP:127.0.0.1", "DNS:localhost"}}, &ca);
  if (!tlx::core::write_file(dir + "/test-ca.pem", ca.pem(), 0644)) return 1;

  FakeDsm dsm;
  TestServer web;
  TestServer tls(leaf.identity());
  const Reply page{200, {{"Content-Type", "text/html; charset=utf-8"}},
                   "<html><body><h1>Telvarinox Statusseite</h1><p>Alles in Ordnung.</p></body></html>"};
  for (auto* s : {&web, &tls}) {
    s->on("/status", page);
    s->on("/missing", Reply{404, {}, "not found"});
  }
  std::cout << "dsm " << dsm.port() << "\nweb " << web.port() << "\ntls " << tls.port() << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The wire's limit as the agent uses it: a minimal synchronous Boost.Beast client on one
// thread that answers every command frame with one result frame, over loopback with
// TCP_NODELAY, nothing else. ping_roundtrip runs it against the same platform as the agent
// and prints the agent's figures as ratios to it.
//
//   ws_echo <port> <agent-id> <agent-key>     (the platform on 127.0.0.1:<port>)
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <string>
#include <string_view>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <port> <agent-id> <agent-key>\n", argv[0]);
    return 2;
  }
  try {
    net::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    tcp::resolver resolver(ioc);
    net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", argv[1]));
    ws.next_layer().set_option(tcp::no_delay(true));
    std::string id = argv[2], key = argv[3];
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      req.set("X-Agent-Id", id);
      req.set("X-Agent-Key", key);
    }));
    ws.handshake("127.0.0.1:" + std::string(argv[1]), "/api/v1/agents/ws?agent_id=" + id);
    ws.text(true);
    beast::flat_buffer in;
    std::string out;
    constexpr std::string_view kId = R"("commandId":")";
    for (;;) {
      ws.read(in);
      std::string_view frame(static_cast<const char*>(in.cdata().data()), in.size());
      out.clear();
      if (auto p = frame.find(kId); p != std::string_view::npos) {
        auto start = p + kId.size();
        auto end = frame.find('"', start);
        out.append(R"({"type":"result","commandId":")");
        out.append(frame.substr(start, end - start));
        out.append(R"(","data":{"success":true,"result":{"pong":"ok"}}})");
        ws.write(net::buffer(out));
      }
      in.consume(in.size());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ws_echo: %s\n", e.what());
    return 1;
  }
}

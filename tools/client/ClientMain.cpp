// orvex-client: sends one request to a server and prints the reply.
//
//   orvex-client [--host HOST] [--port PORT] [--raw] [REQUEST]
//
// The request comes from the argument or, without one, from standard input.
// Text is converted between the terminal's UTF-8 and the wire's windows-1251
// unless --raw is given. Exits 0 with a reply, 1 on an empty reply or a
// closed connection, 2 on bad usage.
#include <asio.hpp>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "core/Cp1251.h"
#include "server/wire/ListenAddress.h"
#include "server/wire/WebUtility.h"

namespace {

using asio::ip::tcp;

std::string Usage() {
    return "usage: orvex-client [--host HOST] [--port PORT] [--raw] [REQUEST]\n"
           "Sends REQUEST (or standard input) to an Orvex web server and prints the reply.\n"
           "  --host HOST   server host (default 127.0.0.1)\n"
           "  --port PORT   server port (default " +
           std::to_string(orvex::kServicePort) +
           ")\n"
           "  --raw         send and print bytes unchanged (no UTF-8 <-> windows-1251 conversion)\n";
}

// Adapts the socket to the line interface that ReadRequest takes, so the reply is joined and
// unescaped by the same code that reads requests.
class StreamReader : public orvex::TLineReader {
public:
    explicit StreamReader(tcp::socket& socket) : socket_(socket) {}
    std::string ReadLine() override {
        asio::error_code ec;
        // read_until may pull in more than one line. It returns the count up to and including the
        // '\n', and whatever follows stays in buffer_ for the next call. With "ab\r\ncd" buffered,
        // n is 4, the line becomes "ab" and "cd" is kept.
        const std::size_t n = asio::read_until(socket_, asio::dynamic_buffer(buffer_), '\n', ec);
        if (ec) throw std::runtime_error(ec == asio::error::eof ? "connection closed by the server" : ec.message());
        std::string line = buffer_.substr(0, n - 1);
        buffer_.erase(0, n);
        // Without this the closing "\r\n" would come back as "\r", not as the empty line that ends
        // a reply.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }

private:
    // Held by reference, so the socket must outlive the reader.
    tcp::socket& socket_;
    std::string buffer_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1", port = std::to_string(orvex::kServicePort), request;
    bool raw = false, haveRequest = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(Usage().c_str(), stdout);
            return 0;
        } else if (arg == "--raw") {
            raw = true;
        } else if ((arg == "--host" || arg == "--port") && i + 1 < argc) {
            (arg == "--host" ? host : port) = argv[++i];
        } else if (!haveRequest && (arg.empty() || arg[0] != '-')) {
            // An empty argument counts as a request too, and standard input is then not read. Text
            // that starts with '-' can only be sent through standard input.
            request = arg;
            haveRequest = true;
        } else {
            // Also reached by --host or --port as the last argument, with no value after it, and
            // by a second REQUEST.
            std::fprintf(stderr, "orvex-client: unexpected argument '%s'\n%s", arg.c_str(), Usage().c_str());
            return 2;
        }
    }
    // Takes the input to its end, a final newline included.
    if (!haveRequest) request.assign(std::istreambuf_iterator<char>(std::cin), {});
    if (!raw) request = orvex::Utf8ToCp1251(request);

    try {
        asio::io_context io;
        tcp::socket socket(io);
        asio::connect(socket, tcp::resolver(io).resolve(host, port));
        socket.set_option(tcp::no_delay(true));
        // Escaping turns CR and LF into %0D and %0A, so a line break inside the request cannot end
        // the frame early.
        const std::string escaped = orvex::TUtility::EncodeText(request);
        std::string frame;
        // 2500 escaped bytes go out as lines of 1000, 1000 and 500. A cut may fall inside an
        // escape, as the lines are joined again on reading.
        for (std::size_t p = 0; p < escaped.size(); p += 1000) frame += escaped.substr(p, 1000) + "\r\n";
        frame += "\r\n";
        asio::write(socket, asio::buffer(frame));
        StreamReader reader(socket);
        const std::string reply = orvex::TUtility::ReadRequest(reader);
        asio::error_code ignored;
        // The reply is already in hand, so a failure to say goodbye is ignored.
        asio::write(socket, asio::buffer(std::string("QUIT\r\n\r\n")), ignored);
        if (reply.empty()) {
            std::fputs("orvex-client: empty reply (the request failed; the server's log says why)\n", stderr);
            return 1;
        }
        const std::string out = raw ? reply : orvex::Cp1251ToUtf8(reply);
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fputc('\n', stdout);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvex-client: %s\n", e.what());
        return 1;
    }
}

// Wire framing: percent escaping of text, requests read as lines up to an
// empty line, replies written as lines of 1000 bytes and an empty line.
//
// Works on bytes, never on decoded characters, and knows lines, not
// sockets. All operations are stateless and safe from any number of threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex {

// Reads one line: the bytes up to LF, without the LF and one CR before it.
// Fails when the connection ends or the line is longer than the reader allows.
class TLineReader {
public:
    virtual ~TLineReader() = default;
    virtual std::string ReadLine() = 0;
};

// Writes one line followed by CR LF. Flush hands everything written so far
// to the peer; a reply ends with it.
class TLineWriter {
public:
    virtual ~TLineWriter() = default;
    virtual void WriteLine(std::string_view line) = 0;
    virtual void Flush() {}
};

class TUtility {
public:
    // The longest line a reader accepts before its LF (a CR before the LF counts).
    static constexpr std::size_t kMaxLineLength = 16384;
    // Reply lines are cut at this many escaped bytes.
    static constexpr std::size_t kReplyLineLength = 1000;

    // "%" and bytes below 0x20 become "%" and two upper-case hex digits.
    static std::string EncodeText(std::string_view text);
    // Undoes EncodeText (hex digits in either case); fails on a "%" without a
    // hex number after it. A "%" and one digit at the very end decode too.
    static std::string DecodeText(std::string_view text);
    // Joins the lines up to the first empty one and decodes them. A client
    // whose escaped request passes Limits().requestBytes, or whose lines would
    // take the bytes of all requests being read past Limits().pendingBytes, is
    // dropped like one that sends an over-long line. Real requests are a few
    // kilobytes; the bounds keep a stream without end from eating memory.
    static std::string ReadRequest(TLineReader& reader);
    // Bytes of requests being read right now, over all connections.
    static std::size_t PendingBytes();
    // Writes the escaped reply in lines of 1000 bytes, an empty line, and flushes.
    static void WriteResponse(TLineWriter& writer, std::string_view reply);
};

}  // namespace orvex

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

// A request's claim on the pending budget (Limits().pendingBytes): taken
// line by line as the request is read, and given back when the claim ends,
// which the connection makes the moment its reply has been written, so that
// requests waiting for the worker are bounded as much as those being read.
// A request's first kFreeBytes are not counted: each connection may hold that
// much whatever the budget says (the connection bound times 16 KiB in all,
// 8 MiB by default), so that small requests, "QUIT" among them, are still
// read while big ones have taken the whole budget.
class TPendingShare {
public:
    static constexpr std::size_t kFreeBytes = 16384;

    TPendingShare() = default;
    ~TPendingShare();
    TPendingShare(const TPendingShare&) = delete;
    TPendingShare& operator=(const TPendingShare&) = delete;
    // Counts n more bytes of the request; false (and nothing taken) when
    // that would pass the budget.
    bool Take(std::size_t n);

private:
    std::size_t bytes_ = 0;  // of the request so far, the free ones included
    std::size_t held_ = 0;   // taken from the budget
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
    // take the bytes of all pending requests past Limits().pendingBytes, is
    // dropped like one that sends an over-long line. Real requests are a few
    // kilobytes; the bounds keep a stream without end from eating memory.
    // The request's bytes count against the budget while `share` lasts; the
    // form without it gives them back on return.
    static std::string ReadRequest(TLineReader& reader, TPendingShare& share);
    static std::string ReadRequest(TLineReader& reader);
    // Bytes counted against the pending budget right now, over all connections.
    static std::size_t PendingBytes();
    // Writes the escaped reply in lines of 1000 bytes, an empty line, and flushes.
    static void WriteResponse(TLineWriter& writer, std::string_view reply);
};

}  // namespace orvex

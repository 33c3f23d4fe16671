// The debug window: runs the request server and shows a line for every
// request it served, with the time the request took.
//
// The window's thread owns every widget. Connection threads only read
// IsLogEnabled and call AddLogLine, which queues the line under
// pendingLock_ and wakes the window's thread; the window shows queued lines
// when its event queue has run dry.
#pragma once

#include <QMainWindow>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace orvex {

class TServer;
class TTcpServer;

class TTestWebServerMainForm : public QMainWindow {
    Q_OBJECT

public:
    // Makes the worker; the program's makes one on the configuration beside
    // the executable. A failure is shown to the user.
    using WorkerFactory = std::function<std::unique_ptr<TServer>()>;

    // Builds the window, listens on the port (0: a free one; failures
    // escape) and creates the worker.
    TTestWebServerMainForm(WorkerFactory makeWorker, std::uint16_t port, QWidget* parent = nullptr);
    // Stops the TCP server (its connections end) before anything else goes.
    ~TTestWebServerMainForm() override;

    std::uint16_t Port() const;
    // For connection threads.
    bool IsLogEnabled() const { return logEnabled_.load(); }
    void AddLogLine(std::string line);

    // The log line of a request: the elapsed seconds in the general number
    // form with the user's decimal separator, then the note (Notes).
    std::string LogLine(double seconds, const std::string& note) const;
    // What the log shows of a request: CR and LF as blanks, the XML
    // declaration removed (also where removing one makes another), in time
    // linear in the request; past kMaxNoteBytes cut, with "... (N bytes)"
    // after it. Empty while logging is off.
    std::string Note(const std::string& request) const;

    // The log pane keeps the last kMaxLogLines lines, each of at most about
    // kMaxNoteBytes bytes of request: some 80 MB of text at the very most,
    // however many and however long the requests.
    static constexpr int kMaxLogLines = 10000;
    static constexpr std::size_t kMaxNoteBytes = 4096;

protected:
    void customEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void FormCreate();
    void ClearLogButtonClick();
    void ApplicationEvents1Idle();
    void PlaceComponents();

    QLabel* Label1;
    QPlainTextEdit* LogBox;
    QCheckBox* EnableLogCheckBox;
    QPushButton* ClearLogButton;

    WorkerFactory makeWorker_;
    std::unique_ptr<TServer> workerOwner_;  // kept for the life of the window
    std::atomic<TServer*> Worker{nullptr};  // published once the worker exists
    std::atomic<bool> logEnabled_{true};    // mirrors EnableLogCheckBox for connection threads
    std::string decimalSeparator_;          // the user's, windows-1251

    std::mutex pendingLock_;
    std::deque<std::string> pendingLines_;  // guarded by pendingLock_; at most kMaxLogLines
    bool idleQueued_ = false;              // window thread only: a drain is on its way

    std::unique_ptr<TTcpServer> OrvexTCPServer;  // last made, first destroyed
};

}  // namespace orvex

#include "hosts/debug/TestServerMainForms.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QLabel>
#include <QLocale>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "core/Cp1251.h"
#include "core/XmlValue.h"
#include "server/wire/Connection.h"
#include "server/wire/TcpServer.h"
#include "server/worker/Server.h"

namespace orvex {
namespace {

// The design's client area, and where the components sit in it.
constexpr int kClientWidth = 294, kClientHeight = 396;
constexpr int kMinWidth = 285, kMinHeight = 135;
constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>";

QString Text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

}  // namespace

TTestWebServerMainForm::TTestWebServerMainForm(WorkerFactory makeWorker, std::uint16_t port, QWidget* parent)
    : QMainWindow(parent), makeWorker_(std::move(makeWorker)) {
    setWindowTitle(Text("Тестовая версия веб-сервера Orvex"));
    QFont font(Text("Tahoma"));
    font.setPixelSize(10);
    setFont(font);
    QMenu* file = menuBar()->addMenu(Text("File"));
    QAction* exit = file->addAction(Text("Exit"));
    exit->setObjectName("ExitItem");
    connect(exit, &QAction::triggered, this, &QWidget::close);

    auto* client = new QWidget(this);
    setCentralWidget(client);
    Label1 = new QLabel(Text("Тестовая версия веб-сервера Orvex"), client);
    Label1->setObjectName("Label1");
    Label1->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    QFont big = font;
    big.setPixelSize(15);
    Label1->setFont(big);
    LogBox = new QPlainTextEdit(client);
    LogBox->setObjectName("LogBox");
    LogBox->setReadOnly(true);
    LogBox->setLineWrapMode(QPlainTextEdit::NoWrap);
    LogBox->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    LogBox->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    LogBox->setMaximumBlockCount(kMaxLogLines);  // the first lines go as new ones come
    EnableLogCheckBox = new QCheckBox(Text("Вести журнал"), client);
    EnableLogCheckBox->setObjectName("EnableLogCheckBox");
    EnableLogCheckBox->setChecked(true);
    connect(EnableLogCheckBox, &QCheckBox::toggled, this, [this](bool on) { logEnabled_ = on; });
    ClearLogButton = new QPushButton(Text("Очистить журнал"), client);
    ClearLogButton->setObjectName("ClearLogButton");
    connect(ClearLogButton, &QPushButton::clicked, this, &TTestWebServerMainForm::ClearLogButtonClick);

    // The client area of the design; a fixed border until the worker exists.
    const int menuHeight = menuBar()->sizeHint().height();
    setFixedSize(kClientWidth, kClientHeight + menuHeight);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    PlaceComponents();
    decimalSeparator_ = Utf8ToCp1251(QLocale::system().decimalPoint().toStdString());

    // The components exist: the server listens before the worker is made.
    TConnectionHost host;
    host.worker = [this] { return Worker.load(); };
    host.quit = [](TLineWriter& writer) {
        writer.WriteLine("Goodbye...");
        writer.WriteLine("");
    };
    host.noteRequest = [this](const std::string& request) { return Note(request); };
    host.replied = [this](const std::string& note, double seconds) { AddLogLine(LogLine(seconds, note)); };
    OrvexTCPServer = std::make_unique<TTcpServer>(port, [host](TLineReader& reader, TLineWriter& writer) {
        return HandleConnectionRequest(reader, writer, host);
    });
    FormCreate();
}

TTestWebServerMainForm::~TTestWebServerMainForm() {
    // No connection thread may call AddLogLine once the window goes.
    OrvexTCPServer.reset();
}

void TTestWebServerMainForm::FormCreate() {
    try {
        workerOwner_ = makeWorker_();
    } catch (const std::exception& e) {
        // The window stays, with its fixed border and no worker; requests are
        // answered "ERROR: ".
        auto* box = new QMessageBox(QMessageBox::Critical, windowTitle(), QString::fromUtf8(Cp1251ToUtf8(e.what())),
                                    QMessageBox::Ok, this);
        box->setObjectName("FailureBox");
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return;
    }
    Worker = workerOwner_.get();
    setMinimumSize(kMinWidth, kMinHeight);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
}

std::uint16_t TTestWebServerMainForm::Port() const {
    return OrvexTCPServer->Port();
}

std::string TTestWebServerMainForm::Note(const std::string& request) const {
    if (!IsLogEnabled()) return {};
    // Each byte is appended, and a declaration that the text now ends with
    // is taken off again; so a declaration that appears where another was
    // removed goes too. The declaration has no border (it begins with its
    // only "<" and ends with its only ">"), so removals never overlap and
    // this is the text that removing declarations until none is left gives,
    // in linear time: only a ">" can end one, and each ">" costs one compare.
    const std::string_view declaration = kDeclaration;
    std::string text;
    text.reserve(request.size());
    for (const char c : request) {
        text.push_back(c == '\n' || c == '\r' ? ' ' : c);
        if (c == '>' && std::string_view(text).ends_with(declaration)) text.resize(text.size() - declaration.size());
    }
    if (text.size() > kMaxNoteBytes) {
        const std::size_t length = text.size();
        text.resize(kMaxNoteBytes);
        text += "... (" + std::to_string(length) + " bytes)";
    }
    return text;
}

std::string TTestWebServerMainForm::LogLine(double seconds, const std::string& note) const {
    std::string number = FormatNumber(seconds);
    if (const std::size_t dot = number.find('.'); dot != std::string::npos) number.replace(dot, 1, decimalSeparator_);
    return number + note;
}

void TTestWebServerMainForm::AddLogLine(std::string line) {
    std::lock_guard lock(pendingLock_);
    // Lines that the pane would drop on showing them need not wait for it.
    if (pendingLines_.size() == static_cast<std::size_t>(kMaxLogLines)) pendingLines_.pop_front();
    pendingLines_.push_back(std::move(line));
    // Only wakes the window's thread; the lines are shown when it is idle.
    QCoreApplication::postEvent(this, new QEvent(QEvent::User));
}

void TTestWebServerMainForm::customEvent(QEvent* event) {
    if (event->type() != QEvent::User || idleQueued_) return;
    idleQueued_ = true;
    // A zero timer runs once the queued events are handled.
    QTimer::singleShot(0, this, &TTestWebServerMainForm::ApplicationEvents1Idle);
}

void TTestWebServerMainForm::ApplicationEvents1Idle() {
    idleQueued_ = false;
    std::lock_guard lock(pendingLock_);
    for (const std::string& line : pendingLines_) LogBox->appendPlainText(QString::fromUtf8(Cp1251ToUtf8(line)));
    pendingLines_.clear();
}

void TTestWebServerMainForm::ClearLogButtonClick() {
    // Under the lock, so clearing never falls between lines being shown.
    std::lock_guard lock(pendingLock_);
    LogBox->clear();
}

void TTestWebServerMainForm::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    PlaceComponents();
}

// The anchors of the design: the label stretches across, the log pane
// with the window, the check box keeps to the bottom left and the button to
// the bottom right.
void TTestWebServerMainForm::PlaceComponents() {
    const QWidget* client = centralWidget();
    if (client == nullptr) return;
    const int w = client->width() > 0 ? client->width() : kClientWidth;
    const int h = client->height() > 0 ? client->height() : kClientHeight;
    Label1->setGeometry(6, 6, w - 12, 18);
    LogBox->setGeometry(6, 29, w - 12, h - 29 - 29);
    EnableLogCheckBox->setGeometry(6, h - 25, std::max(91, EnableLogCheckBox->sizeHint().width()), 13);
    ClearLogButton->setGeometry(w - 108, h - 25, 102, 19);
}

}  // namespace orvex

// The debug window offscreen: its form, its log pane fed from connection
// threads, and its server answering over real sockets on loopback.
#include <QCheckBox>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>
#include <chrono>
#include <memory>
#include <thread>

#include "TempDir.h"
#include "WireClient.h"
#include "core/Cp1251.h"
#include "hosts/debug/TestServerMainForms.h"
#include "server/registry/Registry.h"
#include "server/worker/Server.h"

namespace orvex {

class DebugWindowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<testing::TempDir> dir_;

    // A window on a free port, with a worker on a one-database configuration.
    std::unique_ptr<TTestWebServerMainForm> Window() {
        dir_ = std::make_unique<testing::TempDir>();
        dir_->Write(TDbRegistry::kConfigFileName, "<C><Database Name='A'/></C>");
        const std::string config = dir_->File(TDbRegistry::kConfigFileName), log = dir_->File("debug.log");
        auto form = std::make_unique<TTestWebServerMainForm>(
            [config, log] { return std::make_unique<TServer>(config, log); }, 0);
        form->show();
        return form;
    }
    static QStringList Lines(TTestWebServerMainForm& form) {
        const QString text = form.findChild<QPlainTextEdit*>("LogBox")->toPlainText();
        return text.isEmpty() ? QStringList() : text.split('\n');
    }
    static std::string Ask(TTestWebServerMainForm& form, const std::string& request) {
        testing::WireClient client(form.Port());
        client.SendRequest(TUtility::EncodeText(request));
        return testing::ReplyText(client.ReadFrame().value_or("<closed>"));
    }
    // The elapsed time as the log writes it: the general number form with
    // the user's decimal separator.
    static QString Number() {
        return QStringLiteral("(0|[0-9]+(\\%1[0-9]+)?(E-?[0-9]+)?)").arg(QLocale::system().decimalPoint());
    }

private slots:
    void TheFormIsTheDesignedOne() {
        auto form = Window();
        QCOMPARE(form->windowTitle(), QString::fromUtf8("Тестовая версия веб-сервера Orvex"));
        auto* box = form->findChild<QCheckBox*>("EnableLogCheckBox");
        QVERIFY(box->isChecked());
        QCOMPARE(box->text(), QString::fromUtf8("Вести журнал"));
        QCOMPARE(form->findChild<QPushButton*>("ClearLogButton")->text(), QString::fromUtf8("Очистить журнал"));
        auto* log = form->findChild<QPlainTextEdit*>("LogBox");
        QVERIFY(log->isReadOnly());
        QCOMPARE(log->lineWrapMode(), QPlainTextEdit::NoWrap);
        // With a worker the border is sizeable down to the minimum, and the
        // pane and button follow the window's edges.
        QCOMPARE(form->minimumSize(), QSize(285, 135));
        form->resize(500, 600);
        QTRY_COMPARE(form->width(), 500);
        QCOMPARE(log->geometry().right(), form->centralWidget()->width() - 7);
        auto* clear = form->findChild<QPushButton*>("ClearLogButton");
        QCOMPARE(clear->geometry().right(), form->centralWidget()->width() - 7);
        QCOMPARE(clear->geometry().bottom(), form->centralWidget()->height() - 7);
        form->findChild<QAction*>("ExitItem")->trigger();
        QTRY_VERIFY(!form->isVisible());
    }

    void LinesAppearInTheOrderRequestsFinished() {
        auto form = Window();
        // One request after another on one connection: its thread adds each
        // line before it reads the next request. (Over separate connections
        // a reply reaches the client before its line is added, so the next
        // connection's line may come first.)
        std::thread client([&form] {
            testing::WireClient wire(form->Port());
            for (const char* request : {"<GetDbNames/>", "<First/>", "<Second/>"}) {
                wire.SendRequest(TUtility::EncodeText(request));
                wire.ReadFrame();
            }
        });
        QTRY_COMPARE(Lines(*form).size(), 3);
        client.join();
        const QStringList lines = Lines(*form);
        const char* const endings[] = {"<GetDbNames/>", "<First/>", "<Second/>"};
        for (int i = 0; i < 3; ++i)
            QVERIFY2(QRegularExpression("^" + Number() + QRegularExpression::escape(endings[i]) + "$")
                         .match(lines[i])
                         .hasMatch(),
                     qPrintable(lines[i]));
    }

    void TheDeclarationGoesAndLineBreaksBecomeBlanks() {
        auto form = Window();
        const std::string reply = Ask(*form, "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<GetDbNames/>");
        QCOMPARE(QString::fromStdString(reply),
                 QString("<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<Response>\r\n\t<DbName>A</DbName>"
                         "\r\n</Response>"));
        QTRY_COMPARE(Lines(*form).size(), 1);
        QVERIFY2(QRegularExpression("^" + Number() + "  <GetDbNames/>$").match(Lines(*form)[0]).hasMatch(),
                 qPrintable(Lines(*form)[0]));
    }

    void AnUncheckedBoxGivesTheTimeAlone() {
        auto form = Window();
        form->findChild<QCheckBox*>("EnableLogCheckBox")->setChecked(false);
        Ask(*form, "<GetDbNames/>");
        QTRY_COMPARE(Lines(*form).size(), 1);
        QVERIFY2(QRegularExpression("^" + Number() + "$").match(Lines(*form)[0]).hasMatch(),
                 qPrintable(Lines(*form)[0]));
    }

    void ClearingWithLinesStillPending() {
        auto form = Window();
        form->AddLogLine("shown");
        QTRY_COMPARE(Lines(*form), QStringList{"shown"});
        // Queued but not yet shown when the button is pressed: it shows afterwards.
        form->AddLogLine("pending");
        QTest::mouseClick(form->findChild<QPushButton*>("ClearLogButton"), Qt::LeftButton);
        QCOMPARE(Lines(*form), QStringList());
        QTRY_COMPARE(Lines(*form), QStringList{"pending"});
    }

    void QuitSaysGoodbyeAndEmptyRequestsAddNoLine() {
        auto form = Window();
        testing::WireClient client(form->Port());
        client.Send("\r\n");
        QCOMPARE(QString::fromStdString(client.ReadFrame().value_or("<closed>")), QString("\r\n"));
        client.Send("quit\r\n\r\n");
        // The exact bytes, then the close.
        QCOMPARE(QString::fromStdString(client.ReadFrame().value_or("<closed>")), QString("Goodbye...\r\n\r\n"));
        QVERIFY(client.ClosedWithoutReply());
        // Neither the empty request nor QUIT shows a line.
        form->AddLogLine("marker");
        QTRY_COMPARE(Lines(*form), QStringList{"marker"});
    }

    // Declarations go wherever they are, also one that appears where another
    // was taken out, in time linear in the request; a long request is cut.
    void DeclarationsGoInLinearTimeAndLongRequestsAreCut() {
        auto form = Window();
        const std::string declaration = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>";
        const std::string nested = "<?xml version=\"1.0\" " + declaration + "encoding=\"windows-1251\"?>";
        const std::pair<std::string, std::string> cases[] = {
            {"a" + declaration + "b" + declaration, "ab"},
            {"a" + nested + "b", "ab"},
            {"<?xml " + nested + "version=\"1.0\" encoding=\"windows-1251\"?>x", "x"},
            {declaration.substr(0, 20) + "\r\n" + declaration.substr(20),
             declaration.substr(0, 20) + "  " + declaration.substr(20)},
            {std::string(5000, 'x'), std::string(4096, 'x') + "... (5000 bytes)"},
        };
        for (const auto& [request, note] : cases)
            QCOMPARE(QString::fromStdString(form->Note(request)), QString::fromStdString(note));
        // 4 MB, the largest request: 93,000 declarations, each in the one
        // that the next takes out. Removed one at a time from the front of
        // the text, this was minutes of copying.
        std::string request = "<GetDbNames/>";
        for (int i = 0; i < 93000; ++i) request += declaration.substr(0, 22);
        for (int i = 0; i < 93000; ++i) request += declaration.substr(22);
        const auto start = std::chrono::steady_clock::now();
        QCOMPARE(QString::fromStdString(form->Note(request)), QString("<GetDbNames/>"));
        QVERIFY(std::chrono::steady_clock::now() - start < std::chrono::seconds(10));  // liveness, not speed
    }

    // The pane keeps the last lines only, however many come, also when
    // they come faster than it shows them.
    void ThePaneKeepsTheLastLines() {
        auto form = Window();
        const int limit = TTestWebServerMainForm::kMaxLogLines;
        for (int i = 0; i < limit + 500; ++i) form->AddLogLine(std::to_string(i));
        QTRY_COMPARE(Lines(*form).size(), limit);
        QCOMPARE(Lines(*form).front(), QString::number(500));
        QCOMPARE(Lines(*form).back(), QString::number(limit + 499));
        form->AddLogLine("last");
        QTRY_COMPARE(Lines(*form).back(), QString("last"));
        QCOMPARE(Lines(*form).size(), limit);
        QCOMPARE(Lines(*form).front(), QString::number(501));
    }

    void WithoutAConfigurationRequestsAreAnsweredError() {
        dir_ = std::make_unique<testing::TempDir>();
        const std::string missing = dir_->File(TDbRegistry::kConfigFileName), log = dir_->File("debug.log");
        TTestWebServerMainForm form([missing, log] { return std::make_unique<TServer>(missing, log); }, 0);
        form.show();
        // The failure is shown, the window stays with its fixed border.
        auto* box = form.findChild<QMessageBox*>("FailureBox");
        QVERIFY(box != nullptr);
        QVERIFY(box->text().contains(QString::fromStdString(missing)));
        QCOMPARE(form.minimumSize(), form.maximumSize());
        const std::string reply = Ask(form, "<GetDbNames/>");
        QVERIFY2(reply.rfind("ERROR: ", 0) == 0, reply.c_str());
        QCOMPARE(Lines(form), QStringList());
    }
};

}  // namespace orvex

QTEST_MAIN(orvex::DebugWindowTest)
#include "DebugWindowTest.moc"

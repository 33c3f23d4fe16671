// OrvexWebServerDebug: the request server in a window that shows each
// request with the time it took. Serves on port 3065; the configuration
// "OrvexWebServer.Config" and the log "OrvexWebServerDebug.log" sit beside
// the executable. Closing the window ends the program.
#include <QApplication>
#include <QMessageBox>

#include "core/Settings.h"
#include "hosts/debug/TestServerMainForms.h"
#include "server/wire/TcpServer.h"
#include "server/worker/Server.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const QString title = QString::fromUtf8("Тестовая версия веб-сервера Orvex");
    try {
        orvex::CheckSettings();
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, title, QString::fromLocal8Bit(e.what()));
        return 1;
    }
    std::unique_ptr<orvex::TTestWebServerMainForm> form;
    try {
        form = std::make_unique<orvex::TTestWebServerMainForm>([] { return std::make_unique<orvex::TServer>(); },
                                                               orvex::TTcpServer::kDefaultPort);
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, title,
                              QString::fromUtf8("Не удалось открыть порт 3065: ") + QString::fromLocal8Bit(e.what()));
        return 1;
    }
    form->show();
    return application.exec();
}

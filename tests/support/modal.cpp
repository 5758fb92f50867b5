#include "modal.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QTest>
#include <QTimer>

void whenModal(std::function<void(QWidget *)> action, int timeoutMs)
{
    QPointer<QWidget> before = QApplication::activeModalWidget();
    auto *timer = new QTimer(qApp);
    const QDeadlineTimer deadline(timeoutMs);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, before, deadline, action] {
        QWidget *modal = QApplication::activeModalWidget();
        if (modal && modal != before) {
            timer->deleteLater();
            timer->stop();
            action(modal);
        } else if (deadline.hasExpired()) {
            timer->deleteLater();
            timer->stop();
            qWarning("whenModal: no modal widget appeared");
        }
    });
    timer->start();
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(5);
    }
    return true;
}

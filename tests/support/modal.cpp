/*
 * Implements the modal driver. A 5 ms timer calls poll, which finds the active modal widget,
 * records it once and queues the next answer on a zero timer owned by that widget. m_seen holds
 * the widgets already handled, so a widget that stays open across polls is answered only once.
 * waitUntil spins the event loop until a condition holds.
 */
#include "modal.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QPushButton>
#include <QTest>

ModalDriver::ModalDriver(QList<Answer> script, Answer otherwise)
    : m_script(std::move(script))
    , m_otherwise(std::move(otherwise))
    , m_openAtStart(QApplication::activeModalWidget())
{
    m_timer.setInterval(5);
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { poll(); });
    m_timer.start();
}

void ModalDriver::dismissModal(QWidget *modal)
{
    if (auto *dialog = qobject_cast<QDialog *>(modal))
        dialog->reject();
    else
        modal->close();
}

ModalDriver::Answer ModalDriver::press(QMessageBox::StandardButton which)
{
    return [which](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        // Falls back to dismissal when the widget is not a message box or has no such button.
        if (!box || !box->button(which))
            return dismissModal(modal);
        box->button(which)->click();
    };
}

ModalDriver::Opened ModalDriver::describe(QWidget *modal)
{
    Opened opened;
    opened.type = modal->metaObject();
    opened.title = modal->windowTitle();
    opened.parent = modal->parentWidget();
    if (auto *box = qobject_cast<QMessageBox *>(modal)) {
        opened.text = box->text();
        opened.icon = box->icon();
        opened.buttons = box->standardButtons();
        opened.defaultButton = box->standardButton(box->defaultButton());
        opened.textFormat = box->textFormat();
    }
    return opened;
}

void ModalDriver::poll()
{
    QWidget *modal = QApplication::activeModalWidget();
    // A modal widget that is not yet visible is skipped and picked up on a later poll, once it has
    // been shown.
    if (!modal || modal == m_openAtStart || !modal->isVisible())
        return;
    // QPointer entries become null when their widget is deleted, so a new widget at a reused
    // address is not mistaken for an old one.
    for (const QPointer<QWidget> &seen : std::as_const(m_seen)) {
        if (seen == modal)
            return;
    }
    m_seen.append(modal);
    m_opened.append(describe(modal));
    if (onOpen)
        onOpen(modal);
    // The script is used in order; once it is empty, every later modal widget gets m_otherwise. An
    // empty Answer leaves the widget open.
    const Answer answer = m_script.isEmpty() ? m_otherwise : m_script.takeFirst();
    if (answer)
        QTimer::singleShot(0, modal, [modal, answer] { answer(modal); });
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // qWait processes events, so timers and network replies keep moving while the condition is
        // polled.
        QTest::qWait(5);
    }
    return true;
}

#include "ui/mainwindow.h"

#include "api/api.h"
#include "ui/waitguard.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

// Writes `data` to `path` whole or not at all: an existing file is replaced only once every
// byte has reached the disk, so a failure never leaves it truncated or half-written.
bool writeWhole(const QString &path, const QByteArray &data)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size() && file.commit();
}

} // namespace

void MainWindow::exportToFile()
{
    // The window may be closed while the export is downloading.
    QPointer<MainWindow> self(this);
    const QByteArray data = Api::exportData();
    if (!stillOpen(self))
        return;
    const QString title = QStringLiteral("Export");
    if (data.isEmpty()) {
        QMessageBox::warning(this, title, QStringLiteral("Could not export your data."));
        return;
    }

    const QString suggested = QDir(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation))
                                  .filePath(QStringLiteral("korvex-export.json"));
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Export data"), suggested,
                                                      QStringLiteral("JSON (*.json)"));
    if (!stillOpen(self) || path.isEmpty())
        return;

    if (!writeWhole(path, data)) {
        QMessageBox::warning(this, title, QStringLiteral("Could not save the file."));
        return;
    }
    QMessageBox::information(this, title, QStringLiteral("Saved to:\n") + path);
}

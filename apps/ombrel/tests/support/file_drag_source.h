// A small window that stands for a file manager in the window tests: a
// press and a move on it start the system's drag of one file's URL, so the
// X server's pointer carries a real drag to the app.
#pragma once

#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QUrl>

#include <utility>

namespace testing_support {

class FileDragSource : public QRasterWindow {
public:
    explicit FileDragSource(QUrl file) : file_(std::move(file)) {
        setFlag(Qt::FramelessWindowHint);
        setGeometry(1000, 100, 120, 120);
    }

    QPoint middle() const { return mapToGlobal(QPoint(width() / 2, height() / 2)); }
    bool started() const { return started_; }
    // How the drop was taken; none until the drag ends.
    Qt::DropAction result() const { return result_; }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(QPoint(), size()), Qt::darkGray); }
    void mousePressEvent(QMouseEvent* event) override { pressed_ = event->button() == Qt::LeftButton; }
    void mouseReleaseEvent(QMouseEvent*) override { pressed_ = false; }
    void mouseMoveEvent(QMouseEvent*) override {
        if (!pressed_)
            return;
        pressed_ = false;
        started_ = true;
        auto* drag = new QDrag(this);
        auto* data = new QMimeData;
        data->setUrls({file_});
        drag->setMimeData(data);
        result_ = drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::CopyAction);
        drag->deleteLater();
    }

private:
    QUrl file_;
    bool pressed_ = false;
    bool started_ = false;
    Qt::DropAction result_ = Qt::IgnoreAction;
};

}  // namespace testing_support

#pragma once

#include <QLabel>
#include <QPushButton>
#include <QRect>
#include <QString>

// Building a form the way its layout is written down: each control named and placed at a fixed
// position.
namespace widgets
{

template <typename T> T* place(T* widget, const char* name, const QRect& rect)
{
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(rect);
    return widget;
}

inline QLabel* label(QWidget* parent, const char* name, const char* text, const QRect& rect)
{
    return place(new QLabel(QString::fromLatin1(text), parent), name, rect);
}

inline QPushButton* button(QWidget* parent, const char* name, const char* text, const QRect& rect)
{
    return place(new QPushButton(QString::fromLatin1(text), parent), name, rect);
}

} // namespace widgets

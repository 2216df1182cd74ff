// The pill between two days of a conversation; `at` in seconds since 1970.
import QtQuick
import Ombrel

Item {
    property real at: 0
    implicitWidth: 80
    implicitHeight: 20
}

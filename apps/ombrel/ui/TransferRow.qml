// One upload or download the hub runs: `transfer` holds the Transfer record.
import QtQuick
import Ombrel

Item {
    property var transfer
    implicitHeight: 46
}

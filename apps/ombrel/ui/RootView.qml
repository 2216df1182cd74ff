import QtQuick
import Ombrel

Item {
    id: root
    property alias model: rootModel
    Env.compactWindow: rootModel.compact

    RootModel {
        id: rootModel
        width: root.width
    }
}

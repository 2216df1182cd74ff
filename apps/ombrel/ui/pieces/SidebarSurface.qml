// The surface of a list that fills a sidebar: the sidebar colour behind it.
// Put the list inside.
import QtQuick
import Ombrel

Rectangle {
    color: Theme.sidebar
    clip: true
}

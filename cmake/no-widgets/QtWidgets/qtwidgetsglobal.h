// Put first on the include path of every target below the window: each Qt Widgets header
// includes this one, so a widget reaches no lower layer, however its include is spelled.
#error "Qt Widgets in a layer below the window: only src/window may use widgets"

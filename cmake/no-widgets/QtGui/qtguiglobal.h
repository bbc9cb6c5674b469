// Put first on the include path of every target below the window: each Qt Gui header includes
// this one, so nothing graphical reaches a lower layer, however its include is spelled.
#error "Qt Gui in a layer below the window: only src/window may use graphics"

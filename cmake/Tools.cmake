# Helper programs beside the server: the simulated radio tool and the bench's client and
# desktop harness. They link the same libraries as the programs.
add_subdirectory(${PROJECT_SOURCE_DIR}/tools/sim-radio ${PROJECT_BINARY_DIR}/tools/sim-radio)
add_subdirectory(${PROJECT_SOURCE_DIR}/bench ${PROJECT_BINARY_DIR}/bench)

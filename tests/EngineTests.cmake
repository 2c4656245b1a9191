# The engine's own tests: the engine library and the test framework, nothing else.
add_executable(qk_engine_tests
    ${CMAKE_CURRENT_LIST_DIR}/unit/AllocationCounter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unit/BansuriVoiceTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unit/BusEffectsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unit/EngineCoreTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unit/EngineSafetyTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unit/FastApproximationsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unit/FloatLanesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unit/HallTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unit/LayerPlayerReadTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unit/LayerTakeOverTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unit/LayerUnheardVoiceTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unit/LayerVoiceTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unit/NoteHandlingTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unit/ReferenceRendersTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unit/TineVoiceTest.cpp)
target_link_libraries(qk_engine_tests PRIVATE qk_engine GTest::gtest GTest::gtest_main)

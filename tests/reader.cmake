# The JSON writer and reader stand on the engine alone.
kivo_engine_test(json_test json_test.cpp)
kivo_test(envelope_reader_test envelope_reader_test.cpp)

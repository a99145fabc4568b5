# The JSON writer and reader, the text services and source-file names stand on the engine alone.
kivo_engine_test(json_test json_test.cpp)
kivo_engine_test(text_test text_test.cpp)
kivo_engine_test(source_files_test source_files_test.cpp)
kivo_test(envelope_reader_test envelope_reader_test.cpp)

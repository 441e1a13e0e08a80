// source_test

// x11_test

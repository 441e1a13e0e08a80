// devices_test

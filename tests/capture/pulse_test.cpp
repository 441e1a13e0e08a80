// pulse_test

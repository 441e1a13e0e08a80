// desktop_win_test

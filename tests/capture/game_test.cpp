// game_test

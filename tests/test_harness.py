"""The harness itself: the Redis fixture gives an empty, working server."""


def test_redis_is_empty_and_answers(redis_client):
    assert redis_client.dbsize() == 0
    redis_client.rpush("000001.XSHE", b"x")
    assert redis_client.lrange("000001.XSHE", 0, -1) == [b"x"]


def test_redis_is_flushed_between_tests(redis_client):
    assert redis_client.dbsize() == 0

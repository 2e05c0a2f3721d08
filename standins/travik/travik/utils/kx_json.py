"""JSON conversion of plain dictionaries."""
import json


def convert_dict_to_json(dic):
    return json.dumps(dic)


def convert_json_to_dict(json_str):
    return json.loads(json_str)

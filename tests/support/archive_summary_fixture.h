// The closed appeal case the archive summary tests draft from: the
// second-instance judgment that ends it, the power of attorney and the
// complaint of the client.
#pragma once

#include <string>

namespace qm::testing {

inline const std::string kFixtureDocket = "（2024）京01民终100号";

inline const std::string kFixtureJudgment =
    "北京市第一中级人民法院\n"
    "民事判决书\n"
    "（2024）京01民终100号\n"
    "上诉人（原审原告）：甲公司，住所地北京市朝阳区某路1号。\n"
    "被上诉人（原审被告）：乙公司。\n"
    "上诉人甲公司因与被上诉人乙公司买卖合同纠纷一案，不服北京市朝阳区人民法院（2023）京0105民初50号民事判决，"
    "向本院提起上诉。本院于2024年1月5日立案后，依法组成合议庭审理。本案现已审理终结。\n"
    "本院认为，一审判决认定事实清楚。\n"
    "依照《中华人民共和国民事诉讼法》第一百七十七条第一款第一项规定，判决如下：\n"
    "驳回上诉，维持原判。\n"
    "二审案件受理费100元，由甲公司负担。\n"
    "本判决为终审判决。\n"
    "审判长 李明\n"
    "二〇二四年三月一日\n"
    "书记员 王芳\n";

inline const std::string kFixturePowerOfAttorney =
    "授权委托书\n"
    "委托人：甲公司\n"
    "委托诉讼代理人：张三，北京某律师事务所律师\n"
    "代理权限：特别授权\n"
    "委托人：甲公司\n"
    "2023年5月7日\n";

inline const std::string kFixtureComplaint =
    "民事起诉状\n"
    "原告：甲公司，住所地：北京市朝阳区某路1号，法定代表人：王五，职务：董事长，联系电话：010-12345678。\n"
    "被告：乙公司，住所地：北京市海淀区某路2号。\n"
    "诉讼请求：\n"
    "1.判令被告支付货款100000元；\n"
    "2.本案诉讼费由被告承担。\n"
    "事实与理由：\n"
    "双方签订买卖合同，被告未付货款。\n";

}  // namespace qm::testing

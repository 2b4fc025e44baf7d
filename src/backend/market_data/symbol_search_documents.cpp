#include "backend/market_data/symbol_search_documents.hpp"

#include <nlohmann/json.hpp>

namespace orv::market {
namespace {

// Adjacent literals: each text below is one compact JSON document.
constexpr std::string_view kSearchCategoryRulesText =
    R"json({)json"
    R"json("index":[)json"
    R"json({"category":"COMPOSITE","symbols":["SH.000001"],"names":["综合","综指","全指"]},)json"
    R"json({"category":"BOND","symbols":[],"names":["债","票据","利率","信用","国开","政金"]},)json"
    R"json({"category":"STRATEGY","symbols":[],"names":["红利","低波","价值","成长","动量","质量","基本面","等权","增强","ESG","策略","股息","高息"]},)json"
    R"json({"category":"STYLE","symbols":[],"names":["大盘","中盘","小盘","大中盘","中小盘","高市盈","低市盈","高市净","低市净"]},)json"
    R"json({"category":"BROAD","symbols":["SH.000016","SH.000300","SH.000688","SH.000905","SH.000852","SH.000510","SZ.399001","SZ.399006","SZ.399673","BJ.899050"],"names":["上证50","沪深300","中证500","中证800","中证1000","中证2000","中证A500","深证成指","深证100","创业板指","创业板50","科创50","北证50"]},)json"
    R"json({"category":"INDUSTRY","symbols":[],"names":["能源","材料","工业","可选消费","主要消费","医药","医疗","金融","地产","信息技术","通信","公用事业","银行","证券","保险","汽车","食品","农业","煤炭","钢铁","化工","传媒","建筑","运输","零售","家电"]},)json"
    R"json({"category":"THEME","symbols":[],"names":["云计算","人工智能","新能源","芯片","半导体","机器人","低空","数字","碳","养老","一带一路","央企","国企","民企","科技","创新","专精特新","高端装备","军工"]})json"
    R"json(],)json"
    R"json("etf":[)json"
    R"json({"category":"CURRENCY","symbols":[],"names":["货币","现金","添益","日利","保证金","理财金","快线","快钱"]},)json"
    R"json({"category":"MULTI_ASSET","symbols":[],"names":["多资产","股债","平衡","资产配置"]},)json"
    R"json({"category":"COMMODITY","symbols":[],"names":["黄金","白银","原油","豆粕","有色","商品","大宗","能源化工"]},)json"
    R"json({"category":"CROSS_BORDER","symbols":[],"names":["QDII","纳指","标普","恒生","港股","日经","德国","法国","印度","沙特","越南","韩国","海外","美股","东南亚"]},)json"
    R"json({"category":"BOND","symbols":[],"names":["债","国开","政金","城投","信用","可转债","短融"]})json"
    R"json(],)json"
    R"json("stock":[)json"
    R"json({"category":"SH_MAIN","exchange":"SH","prefixes":[],"exclude_prefixes":["688","689"]},)json"
    R"json({"category":"STAR","exchange":"SH","prefixes":["688","689"],"exclude_prefixes":[]},)json"
    R"json({"category":"SZ_MAIN","exchange":"SZ","prefixes":[],"exclude_prefixes":["300","301","302"]},)json"
    R"json({"category":"CHINEXT","exchange":"SZ","prefixes":["300","301","302"],"exclude_prefixes":[]},)json"
    R"json({"category":"BJ","exchange":"BJ","prefixes":[],"exclude_prefixes":[]})json"
    R"json(]})json";

constexpr std::string_view kSymbolSearchConfigText =
    R"json({)json"
    R"json("exchanges":[)json"
    R"json({"desc":"上海证券交易所","name":"沪市","value":"SH"},)json"
    R"json({"desc":"深圳证券交易所","name":"深市","value":"SZ"},)json"
    R"json({"desc":"北京证券交易所","name":"北证","value":"BJ"},)json"
    R"json({"desc":"中证指数","name":"中证","value":"ZZ"},)json"
    R"json({"desc":"国证指数","name":"国证","value":"GZ"},)json"
    R"json({"desc":"上海证券交易所主板股票","name":"沪市主板","value":"OV_STOCK_SH_MAIN"},)json"
    R"json({"desc":"上海证券交易所科创板股票","name":"科创板","value":"OV_STOCK_STAR"},)json"
    R"json({"desc":"深圳证券交易所主板股票","name":"深市主板","value":"OV_STOCK_SZ_MAIN"},)json"
    R"json({"desc":"深圳证券交易所创业板股票","name":"创业板","value":"OV_STOCK_CHINEXT"},)json"
    R"json({"desc":"北京证券交易所股票","name":"北交所","value":"OV_STOCK_BJ"},)json"
    R"json({"desc":"综合指数","name":"综合","value":"OV_INDEX_COMPOSITE"},)json"
    R"json({"desc":"宽基与规模指数","name":"宽基","value":"OV_INDEX_BROAD"},)json"
    R"json({"desc":"行业指数","name":"行业","value":"OV_INDEX_INDUSTRY"},)json"
    R"json({"desc":"主题指数","name":"主题","value":"OV_INDEX_THEME"},)json"
    R"json({"desc":"策略指数","name":"策略","value":"OV_INDEX_STRATEGY"},)json"
    R"json({"desc":"风格指数","name":"风格","value":"OV_INDEX_STYLE"},)json"
    R"json({"desc":"债券指数","name":"债券","value":"OV_INDEX_BOND"},)json"
    R"json({"desc":"其他指数","name":"其他","value":"OV_INDEX_OTHER"},)json"
    R"json({"desc":"股票型 ETF","name":"股票","value":"OV_ETF_STOCK"},)json"
    R"json({"desc":"债券型 ETF","name":"债券","value":"OV_ETF_BOND"},)json"
    R"json({"desc":"跨境 ETF","name":"跨境","value":"OV_ETF_CROSS_BORDER"},)json"
    R"json({"desc":"商品型 ETF","name":"商品","value":"OV_ETF_COMMODITY"},)json"
    R"json({"desc":"货币型 ETF","name":"货币","value":"OV_ETF_CURRENCY"},)json"
    R"json({"desc":"多资产 ETF","name":"多资产","value":"OV_ETF_MULTI_ASSET"},)json"
    R"json({"desc":"其他 ETF","name":"其他","value":"OV_ETF_OTHER"},)json"
    R"json({"desc":"通达信行业全部层级","name":"TDX行业","value":"TDX_BOARD_T2_ALL"},)json"
    R"json({"desc":"通达信行业一级","name":"TDX行业一级","value":"TDX_BOARD_T2_L1"},)json"
    R"json({"desc":"通达信行业二级","name":"TDX行业二级","value":"TDX_BOARD_T2_L2"},)json"
    R"json({"desc":"通达信行业三级","name":"TDX行业三级","value":"TDX_BOARD_T2_L3"},)json"
    R"json({"desc":"通达信地域板块","name":"地域板块","value":"TDX_BOARD_T3"},)json"
    R"json({"desc":"通达信概念板块","name":"概念板块","value":"TDX_BOARD_T4"},)json"
    R"json({"desc":"通达信风格与特色板块","name":"风格/特色","value":"TDX_BOARD_T5"},)json"
    R"json({"desc":"通达信研究/细分行业全部层级","name":"研究行业","value":"TDX_BOARD_T12_ALL"},)json"
    R"json({"desc":"通达信研究/细分行业一级","name":"研究行业一级","value":"TDX_BOARD_T12_L1"},)json"
    R"json({"desc":"通达信研究/细分行业二级","name":"研究行业二级","value":"TDX_BOARD_T12_L2"},)json"
    R"json({"desc":"通达信研究/细分行业三级","name":"研究行业三级","value":"TDX_BOARD_T12_L3"},)json"
    R"json({"desc":"中国金融期货交易所","name":"中金所","value":"CCFX"},)json"
    R"json({"desc":"上海期货交易所","name":"上期所","value":"XSGE"},)json"
    R"json({"desc":"大连商品交易所","name":"大商所","value":"XDCE"},)json"
    R"json({"desc":"郑州商品交易所","name":"郑商所","value":"XZCE"},)json"
    R"json({"desc":"上海国际能源交易中心","name":"能源中心","value":"XINE"},)json"
    R"json({"desc":"广州期货交易所","name":"广期所","value":"XGFE"},)json"
    R"json({"desc":"美股目录","name":"全部品种","value":"OV_US_ALL"},)json"
    R"json({"desc":"美股股票目录","name":"全部美股","value":"OV_US_STOCK"},)json"
    R"json({"desc":"纳斯达克","name":"NASDAQ","value":"NASDAQ"},)json"
    R"json({"desc":"纽约证券交易所","name":"NYSE","value":"NYSE"},)json"
    R"json({"desc":"纽约证券交易所 Arca","name":"ARCA","value":"ARCA"},)json"
    R"json({"desc":"NYSE American","name":"AMEX","value":"AMEX"},)json"
    R"json({"desc":"Cboe BZX","name":"BATS","value":"BATS"},)json"
    R"json({"desc":"Over-the-counter","name":"OTC","value":"OTC"},)json"
    R"json({"desc":"币安现货","name":"币安现货","value":"XBINANCE"},)json"
    R"json({"desc":"币安U本位","name":"币安U本位","value":"BINANCEUM"},)json"
    R"json({"desc":"币安币本位","name":"币安币本位","value":"BINANCECM"},)json"
    R"json({"desc":"欧易现货","name":"欧易现货","value":"XOKX"},)json"
    R"json({"desc":"欧易永续","name":"欧易永续","value":"OKXSWAP"})json"
    R"json(],)json"
    R"json("popular_index_symbols":[)json"
    R"json("SH.000001",)json"
    R"json("SZ.399001",)json"
    R"json("SH.000300",)json"
    R"json("SZ.399006",)json"
    R"json("SH.000688",)json"
    R"json("BJ.899050",)json"
    R"json("SH.000016",)json"
    R"json("SH.000905",)json"
    R"json("SH.000852",)json"
    R"json("SH.000510",)json"
    R"json("SZ.399673",)json"
    R"json("SH.000010",)json"
    R"json("SH.000009",)json"
    R"json("SZ.399330",)json"
    R"json("SZ.399005",)json"
    R"json("SZ.399102",)json"
    R"json("SH.000698",)json"
    R"json("SH.000699",)json"
    R"json("SH.000906",)json"
    R"json("SZ.399903",)json"
    R"json("ZZ.000985",)json"
    R"json("SZ.399106",)json"
    R"json("SZ.399303",)json"
    R"json("SZ.399311",)json"
    R"json("SZ.399321",)json"
    R"json("ZZ.000922",)json"
    R"json("ZZ.932000",)json"
    R"json("ZZ.000825",)json"
    R"json("ZZ.930955",)json"
    R"json("SH.000932",)json"
    R"json("SH.000933",)json"
    R"json("SZ.399975",)json"
    R"json("SZ.399986",)json"
    R"json("SZ.399967",)json"
    R"json("SZ.399997",)json"
    R"json("SZ.399417",)json"
    R"json("GZ.980017",)json"
    R"json("ZZ.931071",)json"
    R"json("GZ.980022",)json"
    R"json("GZ.980092",)json"
    R"json("SH.000685",)json"
    R"json("SH.000991",)json"
    R"json("SZ.399395",)json"
    R"json("SZ.399998",)json"
    R"json("SZ.399971",)json"
    R"json("SZ.399431",)json"
    R"json("SZ.399959",)json"
    R"json("SH.000819",)json"
    R"json("SZ.399990",)json"
    R"json("SH.000036")json"
    R"json(],)json"
    R"json("symbols_types":[)json"
    R"json({"name":"全部","value":""},)json"
    R"json({"name":"股票","value":"stock"},)json"
    R"json({"name":"指数","value":"index"},)json"
    R"json({"name":"ETF","value":"fund"},)json"
    R"json({"name":"板块","value":"sector"},)json"
    R"json({"name":"期货","value":"futures"},)json"
    R"json({"name":"美股","value":"us_stock"},)json"
    R"json({"name":"期权","value":"option"},)json"
    R"json({"name":"外汇","value":"forex"},)json"
    R"json({"name":"贵金属","value":"metals"},)json"
    R"json({"name":"数字货币","value":"crypto"})json"
    R"json(]})json";

std::vector<std::string> search_doc_texts(const nlohmann::json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.get<std::string>());
  return out;
}

SearchCategoryRules parse_search_category_rules() {
  const nlohmann::json doc = nlohmann::json::parse(kSearchCategoryRulesText);
  SearchCategoryRules rules;
  for (const char* group : {"index", "etf"}) {
    auto& target = std::string_view(group) == "index" ? rules.index : rules.etf;
    for (const auto& r : doc.at(group))
      target.push_back({r.at("category").get<std::string>(), search_doc_texts(r.at("symbols")),
                        search_doc_texts(r.at("names"))});
  }
  for (const auto& r : doc.at("stock"))
    rules.stock.push_back({r.at("category").get<std::string>(), r.at("exchange").get<std::string>(),
                           search_doc_texts(r.at("prefixes")), search_doc_texts(r.at("exclude_prefixes"))});
  return rules;
}

struct ParsedSearchConfig {
  std::vector<SearchExchangeChoice> exchanges;
  std::vector<std::string> popular;
};

const ParsedSearchConfig& parsed_search_config() {
  static const ParsedSearchConfig config = [] {
    const nlohmann::json doc = nlohmann::json::parse(kSymbolSearchConfigText);
    ParsedSearchConfig out;
    for (const auto& e : doc.at("exchanges"))
      out.exchanges.push_back({e.at("value").get<std::string>(), e.at("name").get<std::string>(),
                               e.at("desc").get<std::string>()});
    out.popular = search_doc_texts(doc.at("popular_index_symbols"));
    return out;
  }();
  return config;
}

}  // namespace

const SearchCategoryRules& search_category_rules() {
  static const SearchCategoryRules rules = parse_search_category_rules();
  return rules;
}

std::string_view symbol_search_config_text() { return kSymbolSearchConfigText; }

const std::vector<SearchExchangeChoice>& search_exchange_choices() { return parsed_search_config().exchanges; }

const std::vector<std::string>& popular_index_symbols() { return parsed_search_config().popular; }

}  // namespace orv::market
